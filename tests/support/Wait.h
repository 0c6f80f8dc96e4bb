#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// Waits, bounded, until the predicate holds, asking it every 2 ms; whether it held.
template <typename Pred>
bool Until(std::chrono::milliseconds timeout, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testwait
