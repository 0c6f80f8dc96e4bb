/*
 * Runs queued tasks one at a time on a shared pool. enqueue() appends a task and, when no pool job
 * is pending, schedules runNext(). runNext() runs one task outside the lock, then schedules itself
 * again while tasks remain, so each processor has at most one job in the pool.
 */
#include "rtc/impl/Processor.h"

namespace rtc::impl {

Processor::Processor(std::shared_ptr<ThreadPool> pool) : mPool(std::move(pool)) {}

void Processor::enqueue(std::function<void()> task) {
    std::lock_guard lock(mMutex);
    if (mStopped) return;
    mTasks.push_back(std::move(task));
    if (!mRunning) schedule();
}

void Processor::stop() {
    // Declared before the lock so that the dropped tasks are destroyed after the mutex is
    // released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mMutex);
    mStopped = true;
    dropped.swap(mTasks);
}

void Processor::schedule() {
    mRunning = mPool->enqueue([self = shared_from_this()] { self->runNext(); });
}

void Processor::runNext() {
    std::function<void()> task;
    {
        std::lock_guard lock(mMutex);
        if (mTasks.empty()) {
            mRunning = false;
            return;
        }
        task = std::move(mTasks.front());
        mTasks.pop_front();
    }
    try {
        task();
    } catch (...) {
        // A throwing user handler must not stall the handlers after it.
    }
    std::lock_guard lock(mMutex);
    if (mTasks.empty())
        mRunning = false;
    else
        schedule();
}

}  // namespace rtc::impl
