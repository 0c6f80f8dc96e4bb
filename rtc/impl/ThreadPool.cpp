/*
 * Runs tasks from one queue on a fixed set of worker threads. enqueue appends under mMutex and
 * wakes one worker, and each worker pops tasks in order. join sets mStopping, so later enqueues
 * fail, then waits for the workers to drain the queue.
 */
#include "rtc/impl/ThreadPool.h"

namespace rtc::impl {

ThreadPool::ThreadPool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) mWorkers.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { join(); }

bool ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(mMutex);
        if (mStopping) return false;
        mTasks.push_back(std::move(task));
    }
    mCondition.notify_one();
    return true;
}

void ThreadPool::join() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mCondition.notify_all();
    auto self = std::this_thread::get_id();
    for (auto& worker : mWorkers) {
        if (!worker.joinable()) continue;
        if (worker.get_id() == self)
            worker.detach();  // ends by itself right after the running task returns
        else
            worker.join();
    }
    mWorkers.clear();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mMutex);
            mCondition.wait(lock, [this] { return mStopping || !mTasks.empty(); });
            // The wait lets an empty queue through only once mStopping is set, so a worker returns
            // only when stopping and drained.
            if (mTasks.empty()) return;
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        task();
    }
}

}  // namespace rtc::impl
