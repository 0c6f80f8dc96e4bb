#include "platform/Dispatch.h"
#include "platform/internal/Clock.h"
#include "platform/internal/Queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dispatch {

namespace {

// Runs its items on `threads` threads; joined when the last reference goes.
class ThreadQueue final : public Queue {
public:
    explicit ThreadQueue(size_t threads) : state(std::make_shared<State>()) {
        for (size_t i = 0; i < threads; ++i) workers.emplace_back([state = state] { Run(*state); });
    }

    ~ThreadQueue() override {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->closing = true;
        }
        state->wake.notify_all();
        for (std::thread& worker : workers) {
            // The last reference may go in one of the queue's own items; that thread
            // keeps the state alive and ends by itself.
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();
            else
                worker.join();
        }
    }

    void push(std::function<void()> work) override {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->items.push_back(std::move(work));
        }
        state->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> items;  // guarded by mutex
        bool closing = false;                     // guarded by mutex
    };

    static void Run(State& state) {
        std::unique_lock<std::mutex> lock(state.mutex);
        for (;;) {
            state.wake.wait(lock, [&] { return state.closing || !state.items.empty(); });
            // Items still queued at the end run first: nothing asked for is lost.
            if (state.items.empty()) return;
            std::function<void()> work = std::move(state.items.front());
            state.items.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> state;
    std::vector<std::thread> workers;
};

}  // namespace

QueueRef GetGlobalQueue(QualityOfService /*qos*/) {
    // One pool serves every class of service. Never destroyed: threads of an exiting
    // process may still ask for it after the exit handlers have run.
    static std::mutex* const mutex = new std::mutex;
    static std::weak_ptr<Queue>* const global = new std::weak_ptr<Queue>;
    std::lock_guard<std::mutex> lock(*mutex);
    QueueRef queue = global->lock();
    if (!queue) {
        queue = std::make_shared<ThreadQueue>(std::max(4u, std::thread::hardware_concurrency()));
        *global = queue;
    }
    return queue;
}

QueueRef QueueCreate(const char* /*label*/) {
    return std::make_shared<ThreadQueue>(1);
}

void Async(const QueueRef& queue, std::function<void()> work) {
    if (queue && work) queue->push(std::move(work));
}

namespace {
uint64_t Nanoseconds(internal::TimePoint at) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}
}  // namespace

Time TimeFrom(Time when, int64_t deltaNanoseconds) {
    if (when == kTimeForever) return kTimeForever;
    const uint64_t base = when == kTimeNow ? Nanoseconds(internal::CurrentClock()->Now()) : when;
    if (deltaNanoseconds < 0) {
        const uint64_t back = uint64_t(-(deltaNanoseconds + 1)) + 1;
        return back >= base ? 1 : base - back;
    }
    const uint64_t forward = uint64_t(deltaNanoseconds);
    return forward >= kTimeForever - base ? kTimeForever : base + forward;
}

class Semaphore {
public:
    explicit Semaphore(long initial) : value(initial) {}

    long signal() {
        std::lock_guard<std::mutex> lock(mutex);
        ++value;
        const bool woke = waiters > 0;
        wake.notify_one();
        return woke ? 1 : 0;
    }

    long wait(Time deadline) {
        // Made before the lock is taken, and so let go after it is released.
        internal::Sleeper clock(internal::CurrentClock(), mutex, wake);
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        internal::TimePoint until = internal::kNever;
        if (deadline == kTimeNow)
            until = clock.Now();
        else if (deadline != kTimeForever)
            until = internal::TimePoint(std::chrono::duration_cast<internal::TimePoint::duration>(
                std::chrono::nanoseconds(deadline)));
        const bool ok = clock.WaitUntil(lock, until, [&] { return value > 0; });
        --waiters;
        if (!ok) return 1;
        --value;
        return 0;
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    long value;        // guarded by mutex
    long waiters = 0;  // guarded by mutex
};

SemaphoreRef SemaphoreCreate(long value) {
    if (value < 0) return nullptr;
    return std::make_shared<Semaphore>(value);
}

long SemaphoreSignal(const SemaphoreRef& semaphore) {
    return semaphore ? semaphore->signal() : 0;
}

long SemaphoreWait(const SemaphoreRef& semaphore, Time deadline) {
    return semaphore ? semaphore->wait(deadline) : 1;
}

}  // namespace dispatch
