/*
 * Tests three runtime pieces: a Processor that runs enqueued tasks on a shared ThreadPool, the
 * Init tokens whose count starts and tears down the runtime's threads, and the first-byte
 * classification of incoming packets. Thread leaks are measured by counting the entries of
 * /proc/self/task against a baseline taken while no token is held. So the Init tests first wait
 * for any earlier cleanup, and they need every other test to have released its tokens. Each
 * asynchronous wait is bounded, so a stall fails the test instead of hanging it.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtc/impl/DtlsSrtpTransport.h"
#include "rtc/impl/Init.h"
#include "rtc/impl/Processor.h"

namespace {

using namespace std::chrono_literals;
using rtc::impl::Init;

// Counts this process's threads as the entries of /proc/self/task and returns -1 when that
// directory cannot be opened.
int threadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    // The only names starting with '.' here are "." and "..". Every other entry is one thread id.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

TEST(Processor, RunsTasksInOrderOneAtATimeOffTheCallersThread) {
    auto pool = std::make_shared<rtc::impl::ThreadPool>(4);
    auto processor = std::make_shared<rtc::impl::Processor>(pool);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCaller{false};
    std::promise<void> done;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        processor->enqueue([&, i] {
            // running goes up before the push and down after it, so a second task starting
            // meanwhile would see 2 and set overlapped.
            if (++running > 1) overlapped = true;
            if (std::this_thread::get_id() == caller) onCaller = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
            // Task 3 has already recorded its index when it throws, so the order check still
            // expects 0 through 199 with nothing missing.
            if (i == 3) throw std::runtime_error("a throwing handler");  // must not stall the rest
            if (i == 199) done.set_value();
        });
    }
    // Task 199 sets the promise. The order check below shows whether every earlier task also ran,
    // and ran before it.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onCaller);
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    // The pool is joined before the test's locals go out of scope, because every task captured
    // them by reference.
    pool->join();
}

TEST(Processor, StopDropsQueuedTasksWithoutWaitingForTheRunningOne) {
    auto pool = std::make_shared<rtc::impl::ThreadPool>(2);
    auto processor = std::make_shared<rtc::impl::Processor>(pool);
    std::mutex gate;
    // The gate is held from the start, so the first task stays blocked until hold.unlock() below.
    std::unique_lock hold(gate);
    std::atomic<int> ran{0};
    std::promise<void> started;
    processor->enqueue([&] {
        started.set_value();
        std::lock_guard wait(gate);  // blocks on a lock the stopping thread holds
        ++ran;
    });
    for (int i = 0; i < 10; ++i) processor->enqueue([&] { ++ran; });
    // Once the first task has started, the ten others are queued behind it and none of them has
    // run.
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    auto before = std::chrono::steady_clock::now();
    processor->stop();
    processor->enqueue([&] { ++ran; });
    // stop() must return while the first task is still blocked. The gate is released only after
    // this check, so waiting for that task would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    hold.unlock();
    pool->join();
    // 1 counts only the blocked task, which finished after the unlock. The ten queued tasks and
    // the one enqueued after stop() never ran.
    EXPECT_EQ(ran, 1);
}

// Start, stop and start again leave no thread behind and work each time.
TEST(InitToken, StartStopStartLeavesNothingBehind) {
    // Zero tokens after cleanup means the runtime's threads are gone, so the baseline below counts
    // none of them.
    ASSERT_TRUE(Init::Instance().waitCleanup(10s));
    ASSERT_EQ(Init::Instance().tokenCount(), 0) << "another test kept a connection alive";
    const int baseline = threadCount();
    for (int round = 0; round < 20; ++round) {
        auto token = Init::Instance().token();
        auto second = Init::Instance().token();
        EXPECT_GT(threadCount(), baseline);
        std::promise<void> ran;
        // The loop is reached through the first token and the pool through the second, so both
        // handles serve the same running runtime.
        token->runtime().loop->post([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
        std::promise<void> pooled;
        second->runtime().pool->enqueue([&] { pooled.set_value(); });
        ASSERT_EQ(pooled.get_future().wait_for(5s), std::future_status::ready);
        token.reset();
        // Releasing one of the two tokens leaves the runtime up, with a count of 1.
        EXPECT_EQ(Init::Instance().tokenCount(), 1);
        second.reset();
        // Releasing the last token starts teardown. The thread count must return to the baseline
        // in each of the 20 rounds.
        ASSERT_TRUE(Init::Instance().waitCleanup(10s));
        EXPECT_EQ(threadCount(), baseline) << "round " << round;
    }
}

// Releasing the last token from a handler thread must not deadlock or join itself.
TEST(InitToken, LastTokenReleasedOnAHandlerThread) {
    ASSERT_TRUE(Init::Instance().waitCleanup(10s));
    const int baseline = threadCount();
    auto token = Init::Instance().token();
    auto pool = token->runtime().pool;
    std::promise<void> released;
    // After this move the task holds the only reference to this token, and the local token is
    // empty.
    pool->enqueue([token = std::move(token), &released]() mutable {
        token.reset();
        released.set_value();
    });
    token.reset();
    // Dropping the test's pool reference leaves the task's token as the last thing keeping the
    // runtime up, so the release inside the task runs on one of that pool's own threads.
    pool.reset();
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(Init::Instance().waitCleanup(10s));
    EXPECT_EQ(threadCount(), baseline);
}

// The first-byte ranges shown here are STUN for 0 to 3, DTLS for 20 to 63, and RTP or RTCP for 128
// to 191. A packet in the last range is RTCP when its second byte is in 200 to 223, as these cases
// show, and RTP otherwise. Anything shorter than the header of its kind is Unknown.
TEST(PacketDemux, ClassifiesByFirstByte) {
    using rtc::impl::PacketKind;
    struct Case {
        std::vector<int> bytes;
        PacketKind kind;
    };
    // Builds 12 octets, the fixed RTP header length, with zeros after the first two, so only those
    // two octets decide the kind.
    auto rtp = [](int first, int second) {
        std::vector<int> b(12, 0);
        b[0] = first;
        b[1] = second;
        return b;
    };
    const Case cases[] = {
        {{}, PacketKind::Unknown},
        {{0, 1, 0, 0}, PacketKind::Stun},
        {{3}, PacketKind::Stun},
        {{4}, PacketKind::Unknown},
        {{19}, PacketKind::Unknown},           // ZRTP: not used here
        {{20, 254, 253}, PacketKind::Dtls},    // change_cipher_spec
        {{22, 254, 253}, PacketKind::Dtls},    // handshake
        {{63}, PacketKind::Dtls},
        {{64}, PacketKind::Unknown},           // TURN channel: libnice's
        {{127}, PacketKind::Unknown},
        {rtp(128, 96), PacketKind::Rtp},
        {rtp(128, 96 | 0x80), PacketKind::Rtp},  // marker set, dynamic payload type
        {rtp(0x80, 200), PacketKind::Rtcp},      // sender report
        {rtp(0x81, 205), PacketKind::Rtcp},      // generic NACK
        {rtp(0x81, 206), PacketKind::Rtcp},      // PLI
        {rtp(191, 223), PacketKind::Rtcp},
        {rtp(128, 191), PacketKind::Rtp},
        {rtp(128, 224), PacketKind::Rtp},
        {{128, 96, 0, 1}, PacketKind::Unknown},  // shorter than an RTP header
        {{128, 200, 0}, PacketKind::Unknown},    // shorter than an RTCP header
        {{128}, PacketKind::Unknown},
        {rtp(192, 96), PacketKind::Unknown},
        {{255, 255}, PacketKind::Unknown},
    };
    // Each int is narrowed to a std::byte. The trace prints a failing case's bytes.
    for (const auto& c : cases) {
        std::vector<std::byte> packet;
        for (int b : c.bytes) packet.push_back(static_cast<std::byte>(b));
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(rtc::impl::classifyPacket(packet.data(), packet.size()), c.kind);
    }
}

}  // namespace
