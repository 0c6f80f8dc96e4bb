#pragma once

#include <chrono>
#include <functional>

// The threads on which the platform's services call their completion handlers.
namespace dispatch::internal {

// Runs work on a service thread after `delay` on the current clock; a negative delay
// drops it (the handler that never comes).
void RunAfter(std::chrono::milliseconds delay, std::function<void()> work);

// The steady clock's timer thread, which hands due work to the pool.
void RunAfterSteadily(std::chrono::nanoseconds delay, std::function<void()> work);

}  // namespace dispatch::internal
