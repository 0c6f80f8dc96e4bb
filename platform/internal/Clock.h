#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"

// The time kept by the platform's timed services: capture cadence, delayed handlers and
// semaphore deadlines. It is the steady clock unless a test puts a manual one in place.
// Nothing public leads here: hosts and plug-ins cannot change the clock.
namespace dispatch::internal {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

class Sleeper;

class PLATFORM_EXPORT Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint Now() = 0;
    // Runs work on a service thread once `delay` has passed on this clock.
    virtual void RunAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;

protected:
    friend class Sleeper;
    static std::condition_variable& WakeOf(Sleeper& sleeper);
    virtual void Attach(Sleeper& sleeper) = 0;
    virtual void Detach(Sleeper& sleeper) = 0;
    virtual bool WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                           const std::function<bool()>& ready) = 0;
};

// The clock new streams, delays and waits take.
std::shared_ptr<Clock> CurrentClock();
// Null puts the steady clock back. What already runs keeps the clock it started with.
PLATFORM_EXPORT void SetClock(std::shared_ptr<Clock> clock);

// The timed waits of one thread (or of one wait) on a clock, on the condition variable
// that its mutex guards. Destroyed without that mutex held.
class Sleeper {
public:
    Sleeper(std::shared_ptr<Clock> clock, std::mutex& mutex, std::condition_variable& wake);
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    TimePoint Now() const { return clock->Now(); }
    // Until ready() or the deadline (kNever: no deadline); `lock` holds the mutex. The
    // result is ready().
    bool WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint until, const std::function<bool()>& ready) {
        return clock->WaitUntil(*this, lock, until, ready);
    }

private:
    friend class Clock;
    friend class ManualClock;
    const std::shared_ptr<Clock> clock;
    std::mutex& mutex;
    std::condition_variable& wake;
    // The manual clock's, under its mutex:
    bool asleep = false;
    TimePoint deadline{};
    int pins = 0;  // Advance is about to wake it
};

// Time that moves only when told. It starts at the steady clock's present.
class PLATFORM_EXPORT ManualClock final : public Clock {
public:
    ManualClock();
    ~ManualClock() override;  // work still pending never runs

    TimePoint Now() override;
    void RunAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;

    // Moves time on by `step`, hands the work due by then to the service threads in the
    // order it is due and wakes the waits whose deadline came. Returns once every waiter
    // on this clock waits again for a later time or has gone; false when that took longer
    // than `settle` of real time. Advance(0) only settles.
    bool Advance(std::chrono::nanoseconds step,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(10000));
    // True once a waiter sleeps until `deadline` or work is due then; false when neither
    // happened within `timeout` of real time.
    bool AwaitDeadline(TimePoint deadline,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    void Attach(Sleeper& sleeper) override;
    void Detach(Sleeper& sleeper) override;
    bool WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                   const std::function<bool()>& ready) override;
    bool SettledLocked() const;

    std::mutex mutex;
    std::condition_variable changed;
    TimePoint now;                                          // guarded by mutex
    std::vector<Sleeper*> sleepers;                         // guarded by mutex
    std::multimap<TimePoint, std::function<void()>> work;  // guarded by mutex
};

}  // namespace dispatch::internal
