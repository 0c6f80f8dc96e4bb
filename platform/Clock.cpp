/*
 * Provides a process-wide, replaceable clock. CurrentClock returns whatever SetClock installed, or
 * one shared steady clock when nothing is installed. Threads wait through a Sleeper, which
 * attaches itself to its clock for its whole lifetime, and through that clock's WaitUntil, so the
 * clock decides how a thread sleeps. ManualClock keeps its own time, which moves only in Advance.
 * Advance releases due RunAfter work, wakes sleepers whose deadlines have passed, then waits until
 * every attached sleeper is asleep again on a future deadline.
 */
#include "platform/internal/Clock.h"

#include <algorithm>

#include "platform/internal/Service.h"

namespace dispatch::internal {

namespace {

// Real time with no bookkeeping: attaching and detaching do nothing, and waiting is a plain
// condition-variable wait.
class SteadyClock final : public Clock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    void RunAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
        RunAfterSteadily(delay, std::move(work));
    }

private:
    void Attach(Sleeper&) override {}
    void Detach(Sleeper&) override {}
    bool WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                   const std::function<bool()>& ready) override;
};

struct Current {
    std::mutex mutex;
    std::shared_ptr<Clock> clock;  // guarded by mutex; null: the steady clock
};

// Never destroyed: services of an exiting process may still ask for the time.
Current& TheCurrent() {
    static Current* const current = new Current;
    return *current;
}

// Also never destroyed, for the same reason, and built once so every caller without an installed
// clock shares one SteadyClock.
const std::shared_ptr<Clock>& Steady() {
    static const std::shared_ptr<Clock>* const steady = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *steady;
}

}  // namespace

std::shared_ptr<Clock> CurrentClock() {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> lock(current.mutex);
    // The shared_ptr is copied under the mutex, so the caller keeps its clock alive even if
    // SetClock replaces it right after.
    return current.clock ? current.clock : Steady();
}

// Passing null restores the steady clock. Sleepers built earlier keep their own shared_ptr to the
// clock they started with.
void SetClock(std::shared_ptr<Clock> clock) {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> lock(current.mutex);
    current.clock = std::move(clock);
}

// The clock reaches this sleeper's mutex and condition variable through it in WaitUntil and
// Advance, so it stays registered until destruction.
Sleeper::Sleeper(std::shared_ptr<Clock> newClock, std::mutex& newMutex, std::condition_variable& newWake)
    : clock(std::move(newClock)), mutex(newMutex), wake(newWake) {
    clock->Attach(*this);
}

Sleeper::~Sleeper() {
    clock->Detach(*this);
}

std::condition_variable& Clock::WakeOf(Sleeper& sleeper) {
    return sleeper.wake;
}

bool SteadyClock::WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) {
    std::condition_variable& wake = WakeOf(sleeper);
    // With no deadline the wait has no timeout and returns only once ready holds, hence true.
    if (deadline == kNever) {
        wake.wait(lock, ready);
        return true;
    }
    // Gives ready()'s value at the deadline, so false means the time ran out before ready held.
    return wake.wait_until(lock, deadline, ready);
}

// Manual time starts at the real steady time of construction and afterwards moves only through
// Advance.
ManualClock::ManualClock() : now(std::chrono::steady_clock::now()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() {
    std::lock_guard<std::mutex> lock(mutex);
    return now;
}

void ManualClock::RunAfter(std::chrono::nanoseconds delay, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Work is stored under its due time in the clock's own time, so it runs only once an
        // Advance reaches that time, however much real time passes.
        work.emplace(now + delay, std::move(task));
    }
    changed.notify_all();
}

void ManualClock::Attach(Sleeper& sleeper) {
    std::lock_guard<std::mutex> lock(mutex);
    sleepers.push_back(&sleeper);
}

void ManualClock::Detach(Sleeper& sleeper) {
    std::unique_lock<std::mutex> lock(mutex);
    // An Advance that is about to wake it still needs its mutex and condition variable.
    changed.wait(lock, [&] { return sleeper.pins == 0; });
    sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &sleeper));
    changed.notify_all();
}

bool ManualClock::WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) {
    // Lock order: the sleeper's mutex, then the clock's.
    while (!ready()) {
        {
            std::lock_guard<std::mutex> own(mutex);
            // The deadline is compared with the manual time, not real time. A deadline already
            // reached ends the loop, and the final ready() then decides the result.
            if (now >= deadline) break;
            // Being marked asleep with its deadline lets Advance find this sleeper to wake and
            // lets SettledLocked count it as settled.
            sleeper.asleep = true;
            sleeper.deadline = deadline;
        }
        // Wakes an Advance or AwaitDeadline that is waiting for sleepers to settle or to reach a
        // deadline.
        changed.notify_all();
        sleeper.wake.wait(lock);
        std::lock_guard<std::mutex> own(mutex);
        sleeper.asleep = false;
    }
    return ready();
}

// Settled means every attached sleeper is blocked in WaitUntil on a deadline still ahead. With no
// sleepers attached it is true.
bool ManualClock::SettledLocked() const {
    return std::all_of(sleepers.begin(), sleepers.end(),
                       [&](const Sleeper* s) { return s->asleep && s->deadline > now; });
}

bool ManualClock::Advance(std::chrono::nanoseconds step, std::chrono::milliseconds settle) {
    std::vector<Sleeper*> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Negative steps count as zero, so time never goes backwards. Advance(0) still releases
        // work and sleepers already due.
        now += std::max(step, std::chrono::nanoseconds(0));
        while (!work.empty() && work.begin()->first <= now) {
            // Due work goes to RunAfterSteadily with no delay rather than running here, so it does
            // not run under the clock's mutex.
            RunAfterSteadily(std::chrono::nanoseconds(0), std::move(work.begin()->second));
            work.erase(work.begin());
        }
        for (Sleeper* s : sleepers) {
            if (s->asleep && s->deadline <= now) {
                // The pin keeps Detach from removing this sleeper, whose mutex and condition
                // variable are used below, until its wake is done.
                ++s->pins;
                due.push_back(s);
            }
        }
    }
    // Not under the clock's mutex (see the lock order). Taking the sleeper's mutex first
    // makes sure a sleeper between its look at the time and its wait is waiting by now.
    for (Sleeper* s : due) {
        { std::lock_guard<std::mutex> theirs(s->mutex); }
        s->wake.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (Sleeper* s : due) --s->pins;
    changed.notify_all();
    // True if all sleepers went back to sleep on a future deadline within settle. False means some
    // sleeper is still running or waits for something else.
    return changed.wait_for(lock, settle, [&] { return SettledLocked(); });
}

// True once queued work is due exactly at deadline, or a sleeper waits on exactly that deadline,
// within timeout. An Advance to that time then finds them.
bool ManualClock::AwaitDeadline(TimePoint deadline, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return work.count(deadline) > 0 ||
               std::any_of(sleepers.begin(), sleepers.end(),
                           [&](const Sleeper* s) { return s->asleep && s->deadline == deadline; });
    });
}

}  // namespace dispatch::internal
