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
        : pool(dispatch::GetGlobalQueue(dispatch::QualityOfService::Default)), timer([this] { run(); }) {}

    ~Service() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        changed.notify_all();
        timer.join();
    }

    void add(std::chrono::nanoseconds delay, std::function<void()> work) {
        if (delay.count() == 0) return dispatch::Async(pool, std::move(work));
        {
            std::lock_guard<std::mutex> lock(mutex);
            due.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        changed.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!closing) {
            if (due.empty()) {
                changed.wait(lock);
                continue;
            }
            auto first = due.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                changed.wait_until(lock, first->first);
                continue;
            }
            std::function<void()> work = std::move(first->second);
            due.erase(first);
            dispatch::Async(pool, std::move(work));
        }
    }

    dispatch::QueueRef pool;
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;  // guarded by mutex
    bool closing = false;                                                             // guarded by mutex
    std::thread timer;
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
