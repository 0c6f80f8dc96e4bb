/*
 * Tests the dispatch wrapper's semaphores and serial queues. The first test runs under ManualTime,
 * so a wait's deadline arrives only when the test advances the clock; the other two use real time
 * and threads. A wait returns zero when it takes a count and non-zero when its deadline passes. A
 * serial queue runs items in submission order and finishes them all before its handle leaves
 * scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "tests/support/ManualTime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(DispatchTest, SemaphoreWaitEndsAtItsDeadline) {
    ManualTime time;
    auto semaphore = dispatch::SemaphoreCreate(0);
    const dispatch::Time deadline = dispatch::TimeFrom(dispatch::kTimeNow, 50 * dispatch::kNanosecondsPerMillisecond);
    // The wait runs on a background thread, so the main thread is free to move the manual clock.
    Background<long> wait([&] { return dispatch::SemaphoreWait(semaphore, deadline); });
    // Confirms the wait is blocked on its 50 ms deadline before advancing, so the advances cannot
    // happen too early to count.
    ASSERT_TRUE(time->AwaitDeadline(time->Now() + 50ms));
    // Advancing 49 ms leaves the deadline one millisecond away.
    ASSERT_TRUE(time->Advance(49ms));
    EXPECT_FALSE(wait.Done()) << "ended before its deadline";
    ASSERT_TRUE(time->Advance(1ms));
    long result = 0;
    ASSERT_TRUE(wait.Get(result));
    EXPECT_NE(result, 0);
    // With no count available, a wait at kTimeNow times out at once and also returns non-zero.
    EXPECT_NE(dispatch::SemaphoreWait(semaphore, dispatch::kTimeNow), 0);
}

TEST(DispatchTest, SemaphoreWaitEndsWhenSignalled) {
    auto semaphore = dispatch::SemaphoreCreate(0);
    auto start = Clock::now();

    dispatch::Async(dispatch::GetGlobalQueue(dispatch::QualityOfService::Default), [semaphore] {
        std::this_thread::sleep_for(20ms);
        dispatch::SemaphoreSignal(semaphore);
    });
    EXPECT_EQ(dispatch::SemaphoreWait(
                  semaphore, dispatch::TimeFrom(dispatch::kTimeNow, 5 * dispatch::kNanosecondsPerSecond)),
              0);
    // The 2 s bound shows the wait ended on the signal, sent after about 20 ms, well before its 5
    // s deadline.
    EXPECT_LT(Clock::now() - start, 2s);

    auto counted = dispatch::SemaphoreCreate(2);
    EXPECT_EQ(dispatch::SemaphoreWait(counted, dispatch::kTimeNow), 0);
    EXPECT_EQ(dispatch::SemaphoreWait(counted, dispatch::kTimeNow), 0);
    // A starting count of 2 allows exactly two immediate waits; the third finds nothing.
    EXPECT_NE(dispatch::SemaphoreWait(counted, dispatch::kTimeNow), 0);
}

TEST(DispatchTest, SerialQueueRunsItemsInOrderAndFinishesThemBeforeItGoes) {
    std::vector<int> order;
    std::mutex mutex;
    {
        auto queue = dispatch::QueueCreate("test");
        for (int i = 0; i < 100; ++i)
            dispatch::Async(queue, [&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            });
    }
    // Checked only after the queue's scope has ended, so all 100 items must already have run.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
