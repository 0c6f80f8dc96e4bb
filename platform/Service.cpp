#include "platform/internal/Service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/internal/Clock.h"

namespace dispatch::internal {

namespace {

// One timer thread hands due work to a pool, so that a slow handler delays no other.
class Service {
public:
    Service()
        : pool_(dispatch::GetGlobalQueue(dispatch::QualityOfService::Default)), timer_([this] { run(); }) {}

    ~Service() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        timer_.join();
    }

    void add(std::chrono::nanoseconds delay, std::function<void()> work) {
        if (delay.count() == 0) return dispatch::Async(pool_, std::move(work));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            due_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closing_) {
            if (due_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = due_.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                changed_.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> work = std::move(first->second);
            due_.erase(first);
            dispatch::Async(pool_, std::move(work));
        }
    }

    dispatch::QueueRef pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;  // guarded by mutex_
    bool closing_ = false;                                                             // guarded by mutex_
    std::thread timer_;
};

}  // namespace

void RunAfterSteadily(std::chrono::nanoseconds delay, std::function<void()> work) {
    // Never destroyed, like the system's own timer service: work may still be added while
    // the process exits, and its timer thread ends with the process.
    static Service* const service = new Service;
    service->add(delay, std::move(work));
}

void RunAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    if (delay.count() < 0 || !work) return;
    // Work due now runs now on whichever clock.
    if (delay.count() == 0) return RunAfterSteadily(delay, std::move(work));
    CurrentClock()->RunAfter(delay, std::move(work));
}

}  // namespace dispatch::internal
