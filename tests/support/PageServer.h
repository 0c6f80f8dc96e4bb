#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testhttp {

// Pages served on 127.0.0.1 from a thread of its own, and the latest report a page posted to
// "/stats".
class PageServer {
public:
    // Routes of the caller's own, set up before the server listens (handlers cannot be added
    // safely once it runs); they take precedence over the pages.
    using Routes = std::function<void(httplib::Server&)>;

    explicit PageServer(Routes routes = {});
    // Serves the file at "/".
    explicit PageServer(const std::string& pageFile, Routes routes = {});
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    void Add(const std::string& path, const std::string& html);
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Waits, bounded, until the latest report satisfies the predicate; returns it.
    template <typename Pred>
    std::string Wait(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [&] { return !latest.empty() && pred(latest); });
        return latest;
    }

    int port = 0;

private:
    httplib::Server server;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> pages;  // guarded by mutex
    std::string latest;                        // guarded by mutex
};

}  // namespace testhttp
