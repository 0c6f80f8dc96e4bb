#pragma once

#include <chrono>
#include <functional>

// The threads on which the platform's services call their completion handlers.
namespace dispatch::internal {

// Runs work on a service thread after `delay`; a negative delay drops it (the handler
// that never comes).
void RunAfter(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace dispatch::internal
