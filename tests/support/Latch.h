#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A signal that one thread opens once and others wait for, each wait bounded.
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // True once opened; false when the time-out came first.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};
