/*
 * Runs the VP8 encoder in the threading pattern it is used in, then runs several encoders at once.
 * In the first test, Init, Encode and Shutdown move to a new worker thread each round. Each worker
 * is joined before the next starts, so these calls never overlap. Meanwhile a setter thread keeps
 * switching the output callback between two sinks, and a reader thread polls IsInitialized. The
 * done flag stops both only after every round has finished. The second test gives each of four
 * encoders its own thread and sink, and checks each sink on its own for frame count, first key
 * frame and timestamps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/IVideoEncoder.h"
#include "tests/support/VideoFrames.h"

namespace {

// Small frame size shared by both tests. Every Encode call passes a stride of width times 4, so
// each row is 256 bytes here.
constexpr int kW = 64, kH = 48;

// The way the encoder is used: its operations move between threads (capture queue, host
// thread) without overlapping, while other threads replace the callback and read
// IsInitialized at any time.
TEST(Vp8EncoderThreads, OperationsHandedBetweenThreadsWithConcurrentSetterAndReader) {
    auto encoder = CreateVp8Encoder();
    // The lambdas capture this raw pointer, so the setter, the reader and every worker use the
    // same encoder until it is reset after all of them are joined.
    IVideoEncoder* raw = encoder.get();
    FrameSink sinks[2];
    std::atomic<bool> done{false};
    std::atomic<int> initializedReads{0};

    // Installed before the first output, which may come before the setter first runs.
    SetVp8EncoderCallback(raw, sinks[1].Callback());
    // Switches between sink 0 and sink 1 on every pass. Frames are split between the two sinks in
    // an order the test cannot predict, so only the total is checked at the end.
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            SetVp8EncoderCallback(raw, sinks[i % 2].Callback());
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            initializedReads += raw->IsInitialized() ? 1 : 0;
            std::this_thread::yield();
        }
    });

    constexpr int kRounds = 4, kFramesPerRound = 5;
    // Every worker reassigns this one frame. Workers never run together because each is joined
    // before the next is created.
    auto frame = SolidFrame(kW, kH, 10, 200, 90);
    for (int round = 0; round < kRounds; ++round) {
        std::thread worker([&, round] {
            // Init in each round follows the previous round's Shutdown, so each round starts a new
            // stream on the same object.
            ASSERT_TRUE(raw->Init(kW, kH, 30, 1000));
            for (int i = 0; i < kFramesPerRound; ++i) {
                frame = SolidFrame(kW, kH, 10, 200, 90, i);
                // Timestamps are round * 1000 + i, for example 2003 for frame 3 of round 2. Only
                // the first frame of each round forces a key frame.
                ASSERT_TRUE(raw->Encode(frame.data(), kW * 4, kW, kH, round * 1000 + i, i == 0));
            }
            raw->Shutdown();
        });
        // The join makes the operations hand off from thread to thread without ever overlapping.
        worker.join();
    }
    done.store(true);
    setter.join();
    reader.join();
    // Destroyed only after the setter and reader are joined, because both keep using raw.
    encoder.reset();

    size_t delivered = 0;
    for (auto& sink : sinks) {
        for (const auto& f : sink.Take()) {
            ++delivered;
            EXPECT_FALSE(f.bytes.empty());
        }
    }
    // 4 rounds of 5 frames give 20. Every encoded frame, including those produced while the
    // callback was being swapped, must have reached one of the two sinks.
    EXPECT_EQ(delivered, static_cast<size_t>(kRounds * kFramesPerRound));
}

// Several encoders, each on its own thread, share the library at once.
TEST(Vp8EncoderThreads, SeparateEncodersRunInParallel) {
    constexpr int kEncoders = 4, kFrames = 6;
    FrameSink sinks[kEncoders];
    std::vector<std::thread> threads;
    for (int e = 0; e < kEncoders; ++e) {
        threads.emplace_back([&sinks, e] {
            auto encoder = CreateVp8Encoder();
            SetVp8EncoderCallback(encoder.get(), sinks[e].Callback());
            // Bitrates differ per encoder, 500, 600, 700 and 800 kbps. The red component passed to
            // SolidFrame also differs, 0, 40, 80 and 120, so each encoder works on its own
            // settings.
            ASSERT_TRUE(encoder->Init(kW, kH, 30, 500 + 100 * e));
            for (int i = 0; i < kFrames; ++i) {
                auto frame = SolidFrame(kW, kH, static_cast<uint8_t>(40 * e), 90, 160, i);
                // No key frame is forced, and timestamps step by 40000 microseconds.
                ASSERT_TRUE(encoder->Encode(frame.data(), kW * 4, kW, kH, i * 40000, false));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& sink : sinks) {
        auto frames = sink.Take();
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
        // The first frame of each stream is a key frame even though none was forced.
        EXPECT_TRUE(frames[0].keyframe);
        // Each sink must see its own encoder's timestamps in order, so no output has crossed
        // between encoders.
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i].timestampUs, i * 40000);
    }
}

}  // namespace
