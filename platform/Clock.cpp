#include "platform/internal/Clock.h"

#include <algorithm>

#include "platform/internal/Service.h"

namespace dispatch::internal {

namespace {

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

const std::shared_ptr<Clock>& Steady() {
    static const std::shared_ptr<Clock>* const steady = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *steady;
}

}  // namespace

std::shared_ptr<Clock> CurrentClock() {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> lock(current.mutex);
    return current.clock ? current.clock : Steady();
}

void SetClock(std::shared_ptr<Clock> clock) {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> lock(current.mutex);
    current.clock = std::move(clock);
}

Sleeper::Sleeper(std::shared_ptr<Clock> clock, std::mutex& mutex, std::condition_variable& wake)
    : clock_(std::move(clock)), mutex_(mutex), wake_(wake) {
    clock_->Attach(*this);
}

Sleeper::~Sleeper() {
    clock_->Detach(*this);
}

std::condition_variable& Clock::WakeOf(Sleeper& sleeper) {
    return sleeper.wake_;
}

bool SteadyClock::WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) {
    std::condition_variable& wake = WakeOf(sleeper);
    if (deadline == kNever) {
        wake.wait(lock, ready);
        return true;
    }
    return wake.wait_until(lock, deadline, ready);
}

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualClock::RunAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.emplace(now_ + delay, std::move(work));
    }
    changed_.notify_all();
}

void ManualClock::Attach(Sleeper& sleeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepers_.push_back(&sleeper);
}

void ManualClock::Detach(Sleeper& sleeper) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An Advance that is about to wake it still needs its mutex and condition variable.
    changed_.wait(lock, [&] { return sleeper.pins_ == 0; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
    changed_.notify_all();
}

bool ManualClock::WaitUntil(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            const std::function<bool()>& ready) {
    // Lock order: the sleeper's mutex, then the clock's.
    while (!ready()) {
        {
            std::lock_guard<std::mutex> own(mutex_);
            if (now_ >= deadline) break;
            sleeper.asleep_ = true;
            sleeper.deadline_ = deadline;
        }
        changed_.notify_all();
        sleeper.wake_.wait(lock);
        std::lock_guard<std::mutex> own(mutex_);
        sleeper.asleep_ = false;
    }
    return ready();
}

bool ManualClock::SettledLocked() const {
    return std::all_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->asleep_ && s->deadline_ > now_; });
}

bool ManualClock::Advance(std::chrono::nanoseconds step, std::chrono::milliseconds settle) {
    std::vector<Sleeper*> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += std::max(step, std::chrono::nanoseconds(0));
        while (!work_.empty() && work_.begin()->first <= now_) {
            RunAfterSteadily(std::chrono::nanoseconds(0), std::move(work_.begin()->second));
            work_.erase(work_.begin());
        }
        for (Sleeper* s : sleepers_) {
            if (s->asleep_ && s->deadline_ <= now_) {
                ++s->pins_;
                due.push_back(s);
            }
        }
    }
    // Not under the clock's mutex (see the lock order). Taking the sleeper's mutex first
    // makes sure a sleeper between its look at the time and its wait is waiting by now.
    for (Sleeper* s : due) {
        { std::lock_guard<std::mutex> theirs(s->mutex_); }
        s->wake_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (Sleeper* s : due) --s->pins_;
    changed_.notify_all();
    return changed_.wait_for(lock, settle, [&] { return SettledLocked(); });
}

bool ManualClock::AwaitDeadline(TimePoint deadline, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return work_.count(deadline) > 0 ||
               std::any_of(sleepers_.begin(), sleepers_.end(),
                           [&](const Sleeper* s) { return s->asleep_ && s->deadline_ == deadline; });
    });
}

}  // namespace dispatch::internal
