#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace rtctest {

// Serves one page file at "/" on 127.0.0.1 and keeps the latest report the page posts to
// "/stats".
class PageServer {
public:
    explicit PageServer(const std::string& pageFile);
    ~PageServer();

    // Waits, bounded, until the latest report satisfies the predicate; returns it.
    template <typename Pred>
    std::string Wait(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [&] { return !latest.empty() && pred(latest); });
        return latest;
    }

    httplib::Server server;
    int port = 0;

private:
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::string latest;  // guarded by mutex
};

}  // namespace rtctest
