#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rtc::impl {

// Fixed worker threads running queued tasks; every user handler of the layer runs here.
class ThreadPool {
public:
    explicit ThreadPool(size_t workers);
    ~ThreadPool();  // stops and joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False once the pool is stopping; the task is then dropped.
    bool enqueue(std::function<void()> task);
    // Runs what is queued, then ends the workers and joins them (a worker calling this
    // is detached from the join instead of joining itself).
    void join();

private:
    void run();

    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<std::function<void()>> mTasks;  // guarded by mMutex
    bool mStopping = false;                    // guarded by mMutex
    std::vector<std::thread> mWorkers;         // written by the constructor and join() only
};

}  // namespace rtc::impl
