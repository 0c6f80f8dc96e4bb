#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/impl/ThreadPool.h"

namespace rtc::impl {

// A serial executor on the shared pool: tasks of one processor run one at a time, in
// the order they were queued, never on the thread that queued them.
class Processor : public std::enable_shared_from_this<Processor> {
public:
    explicit Processor(std::shared_ptr<ThreadPool> pool);

    void enqueue(std::function<void()> task);
    // Drops queued tasks and refuses new ones; a running task is not waited for.
    void stop();

private:
    void schedule();  // caller holds mMutex
    void runNext();

    std::shared_ptr<ThreadPool> mPool;
    std::mutex mMutex;
    std::deque<std::function<void()>> mTasks;  // guarded by mMutex
    bool mRunning = false;                     // a task of ours is queued on or running in the pool
    bool mStopped = false;
};

}  // namespace rtc::impl
