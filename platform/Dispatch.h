#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Export.h"

// Queues of work items and counting semaphores with time-outs.
namespace dispatch {

class Queue;
using QueueRef = std::shared_ptr<Queue>;

enum class QualityOfService { UserInteractive, UserInitiated, Default, Utility, Background };

// The process's concurrent queue: its items run on a pool of threads, several at once.
PLATFORM_EXPORT QueueRef GetGlobalQueue(QualityOfService qos);
// A serial queue: its items run one after another on a thread of its own.
PLATFORM_EXPORT QueueRef QueueCreate(const char* label);
// The main thread's serial queue: its items run in order on the GLib main context
// (whenever the main thread runs that context: the application, its run loop or a
// modal panel), in every run loop mode. Async to it is safe from any thread.
PLATFORM_EXPORT QueueRef GetMainQueue();
PLATFORM_EXPORT void Async(const QueueRef& queue, std::function<void()> work);

// Nanoseconds on the monotonic clock; kTimeForever never comes.
using Time = uint64_t;
constexpr Time kTimeNow = 0;
constexpr Time kTimeForever = ~uint64_t(0);
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
PLATFORM_EXPORT Time TimeFrom(Time when, int64_t deltaNanoseconds);

class Semaphore;
using SemaphoreRef = std::shared_ptr<Semaphore>;
PLATFORM_EXPORT SemaphoreRef SemaphoreCreate(long value);
// Returns non-zero when it woke a waiter.
PLATFORM_EXPORT long SemaphoreSignal(const SemaphoreRef& semaphore);
// 0 once signalled, non-zero when the deadline came first.
PLATFORM_EXPORT long SemaphoreWait(const SemaphoreRef& semaphore, Time deadline);

}  // namespace dispatch
