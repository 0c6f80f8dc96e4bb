#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include "media/IVideoEncoder.h"
#include "media/MacVideoEncoder.h"
#include "platform/Desktop.h"
#include "tests/media/H264TestSupport.h"
#include "tests/support/H264Decoder.h"
#include "tests/support/Latch.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/SimulatedDesktop.h"
#include "tests/support/VideoFrames.h"

namespace {

constexpr int kW = 96, kH = 64;

class MacVideoEncoderTest : public testdesktop::DesktopTest {
protected:

    testlog::LogRecorder logs;
};

bool EncodeFrame(IVideoEncoder& encoder, int index, int64_t timestampUs, bool forceKeyframe, int width = kW,
                 int height = kH) {
    auto frame = SolidFrame(width, height, 30, 120, 200, index);
    return encoder.Encode(frame.data(), width * 4, width, height, timestampUs, forceKeyframe);
}

size_t CountLines(const std::string& text, const std::string& prefix) {
    size_t count = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++count;
    return count;
}

TEST_F(MacVideoEncoderTest, FactoryAndCallbackSettersAcceptOnlyTheirOwnEncoder) {
    auto h264 = CreateVideoEncoder();
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->GetCodecType(), 0);
    EXPECT_FALSE(h264->IsInitialized());

    // The VP8 setter leaves the H.264 encoder without a callback: its output is discarded.
    FrameSink wrong, right;
    SetVp8EncoderCallback(h264.get(), wrong.Callback());
    SetVideoEncoderCallback(nullptr, right.Callback());
    ASSERT_TRUE(h264->Init(kW, kH, 30, 500));
    ASSERT_TRUE(EncodeFrame(*h264, 0, 0, true));
    h264->Flush();
    EXPECT_TRUE(wrong.Take().empty());

    SetVideoEncoderCallback(h264.get(), right.Callback());
    ASSERT_TRUE(EncodeFrame(*h264, 1, 33333, true));
    h264->Flush();
    EXPECT_EQ(right.Take().size(), 1u);

    // And the H.264 setter leaves a VP8 encoder's callback as it was.
    auto vp8 = CreateVp8Encoder();
    FrameSink vp8Sink, stray;
    SetVp8EncoderCallback(vp8.get(), vp8Sink.Callback());
    SetVideoEncoderCallback(vp8.get(), stray.Callback());
    ASSERT_TRUE(vp8->Init(kW, kH, 30, 500));
    ASSERT_TRUE(EncodeFrame(*vp8, 0, 0, true));
    EXPECT_EQ(vp8Sink.Take().size(), 1u);
    EXPECT_TRUE(stray.Take().empty());
}

TEST_F(MacVideoEncoderTest, EncodeRefusedUnlessSetUpAndAFailedInitLeavesNoSession) {
    FrameSink sink;
    auto encoder = CreateVideoEncoder();
    SetVideoEncoderCallback(encoder.get(), sink.Callback());
    EXPECT_FALSE(EncodeFrame(*encoder, 0, 0, true)) << "before Init";

    desktop::Faults faults;
    faults.compressionSessionCreateFails = true;
    desktop::SetFaults(faults);
    logs.Clear();
    EXPECT_FALSE(encoder->Init(kW, kH, 30, 500));
    EXPECT_EQ(logs.Take(), "[QVR-Encoder] VTCompressionSessionCreate failed: -306\n");
    EXPECT_FALSE(encoder->IsInitialized());
    EXPECT_FALSE(EncodeFrame(*encoder, 0, 0, true)) << "after a failed Init";

    // Once the service works again, Init really sets the encoder up.
    desktop::SetFaults({});
    logs.Clear();
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 500));
    EXPECT_EQ(logs.Take(), "[QVR-Encoder] VideoToolbox H.264 encoder initialized 96x64@30fps 500kbps\n");
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, true));
    encoder->Flush();
    encoder->Shutdown();
    encoder->Shutdown();  // harmless twice
    EXPECT_FALSE(encoder->IsInitialized());
    EXPECT_FALSE(EncodeFrame(*encoder, 1, 1, true)) << "after Shutdown";
    encoder->Flush();  // nothing to flush without a session
    EXPECT_EQ(sink.Take().size(), 1u);
}

TEST_F(MacVideoEncoderTest, SecondInitKeepsTheFirstSizeAndOtherSizesFail) {
    FrameSink sink;
    auto encoder = CreateVideoEncoder();
    SetVideoEncoderCallback(encoder.get(), sink.Callback());
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 500));
    logs.Clear();
    EXPECT_TRUE(encoder->Init(2 * kW, 2 * kH, 30, 4000));
    EXPECT_EQ(logs.Take(), "");
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, true));
    EXPECT_FALSE(EncodeFrame(*encoder, 1, 1, false, 2 * kW, 2 * kH));
    EXPECT_FALSE(EncodeFrame(*encoder, 1, 1, false, kW, kH - 2));
    encoder->Flush();
    const std::vector<uint8_t> pixels(size_t{kW} * kH * 4, 0x40);
    for (int height : {0, -kH}) EXPECT_FALSE(encoder->Encode(pixels.data(), kW * 4, kW, height, 1, false));

    encoder->Shutdown();
    ASSERT_TRUE(encoder->Init(2 * kW, 2 * kH, 30, 4000));
    EXPECT_TRUE(EncodeFrame(*encoder, 2, 2, true, 2 * kW, 2 * kH));
    encoder->Flush();
    EXPECT_EQ(sink.Take().size(), 2u);
}

// Extreme rates reach the session without overflowing fps x 2 or kbit/s x 1000 (the
// sanitizer build traps signed overflow); the service may refuse to encode at such rates,
// but a rate of 0 still encodes.
TEST_F(MacVideoEncoderTest, ExtremeRatesDoNotOverflow) {
    struct Case {
        int fps, kbps;
        bool encodes;
    };
    for (const Case c : {Case{0, 500, true}, Case{INT_MAX, INT_MAX, false}, Case{INT_MIN, INT_MIN, false},
                         Case{1 << 30, 3000000, false}}) {
        SCOPED_TRACE(std::to_string(c.fps) + "fps " + std::to_string(c.kbps) + "kbps");
        FrameSink sink;
        auto encoder = CreateVideoEncoder();
        SetVideoEncoderCallback(encoder.get(), sink.Callback());
        ASSERT_TRUE(encoder->Init(kW, kH, c.fps, c.kbps));
        const bool encoded = EncodeFrame(*encoder, 0, 0, true);
        encoder->Flush();
        if (c.encodes) {
            EXPECT_TRUE(encoded);
            EXPECT_EQ(sink.Take().size(), 1u);
        }
    }
}

// The session gets, in this order: real time, constrained baseline, no reordering, the
// bit rate in bit/s, a key frame at least every two seconds of frames and the frame rate.
// The rates are those the core computes (the start-up probe, its floor, 1080p at 30 and
// its ceiling), a stream without a frame rate, and kbit/s beyond what 32 bits hold in bit/s.
TEST_F(MacVideoEncoderTest, SessionPropertiesFollowTheSettings) {
    using Kind = desktop::EncodingProperty::Kind;
    struct Case {
        int width, height, fps, kbps;
        int32_t bitsPerSecond, keyFrameInterval;
        float frameRate;
    };
    const Case cases[] = {
        {320, 240, 15, 1000, 1000000, 30, 15.0f},     {1280, 720, 30, 4000, 4000000, 60, 30.0f},
        {1920, 1080, 30, 6220, 6220000, 60, 30.0f},   {3840, 2160, 30, 10000, 10000000, 60, 30.0f},
        {1280, 720, 0, 4000, 4000000, 0, 0.0f},       {kW, kH, 60, INT_MAX, INT32_MAX, 120, 60.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + " " +
                     std::to_string(c.kbps) + "kbps");
        desktop::Reset();
        auto encoder = CreateVideoEncoder();
        ASSERT_TRUE(encoder->Init(c.width, c.height, c.fps, c.kbps));
        const auto sessions = desktop::EncodingSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].width, c.width);
        EXPECT_EQ(sessions[0].height, c.height);
        const auto& p = sessions[0].properties;
        ASSERT_EQ(p.size(), 6u);
        EXPECT_EQ(p[0].key, "RealTime");
        EXPECT_EQ(p[0].kind, Kind::Boolean);
        EXPECT_TRUE(p[0].boolean);
        EXPECT_EQ(p[1].key, "ProfileLevel");
        EXPECT_EQ(p[1].kind, Kind::String);
        EXPECT_EQ(p[1].text, "H264_ConstrainedBaseline_AutoLevel");
        EXPECT_EQ(p[2].key, "AllowFrameReordering");
        EXPECT_EQ(p[2].kind, Kind::Boolean);
        EXPECT_FALSE(p[2].boolean);
        EXPECT_EQ(p[3].key, "AverageBitRate");
        EXPECT_EQ(p[3].kind, Kind::Number);
        EXPECT_EQ(p[3].numberType, cf::NumberType::SInt32);
        EXPECT_EQ(p[3].integer, c.bitsPerSecond);
        EXPECT_EQ(p[4].key, "MaxKeyFrameInterval");
        EXPECT_EQ(p[4].kind, Kind::Number);
        EXPECT_EQ(p[4].numberType, cf::NumberType::SInt32);
        EXPECT_EQ(p[4].integer, c.keyFrameInterval);
        EXPECT_EQ(p[5].key, "ExpectedFrameRate");
        EXPECT_EQ(p[5].kind, Kind::Number);
        EXPECT_EQ(p[5].numberType, cf::NumberType::Float32);
        EXPECT_EQ(p[5].real, c.frameRate);
        // A second Init keeps the session it has: nothing more is set.
        ASSERT_TRUE(encoder->Init(c.width, c.height, c.fps + 1, c.kbps / 2));
        EXPECT_EQ(desktop::EncodingSessions()[0].properties.size(), 6u);
        EXPECT_EQ(desktop::EncodingSessions().size(), 1u);
    }
}

// Real output of the service: every access unit decodes, parameter sets lead each key frame
// and only key frames, key frames come first and when forced, and time stamps are the
// submitted ones, at most 1 us lower through the conversion to seconds. Frames come at a
// pace the service keeps up with: each is encoded before the next.
TEST_F(MacVideoEncoderTest, AccessUnitsDecodeWithParameterSetsFirstOnKeyFrames) {
    constexpr int kFrames = 10, kForced = 6;
    FrameSink sink;
    auto encoder = CreateVideoEncoder();
    SetVideoEncoderCallback(encoder.get(), sink.Callback());
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 800));
    std::vector<int64_t> submitted;
    logs.Clear();
    for (int i = 0; i < kFrames; ++i) {
        submitted.push_back(1000003 + int64_t{i} * 33333);
        ASSERT_TRUE(EncodeFrame(*encoder, i, submitted.back(), i == kForced));
        encoder->Flush();
    }
    const std::string log = logs.Take();
    const auto frames = sink.Take();
    ASSERT_EQ(frames.size(), size_t(kFrames)) << "Flush returns after every pending output";
    EXPECT_EQ(CountLines(log, "[QVR-VT] SPS: profile_idc=42 constraint="), 2u) << log;

    testvideo::H264Decoder decoder;
    ASSERT_TRUE(decoder);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = frames[i];
        EXPECT_EQ(f.keyframe, i == 0 || i == kForced);
        EXPECT_LE(f.timestampUs, submitted[i]);
        EXPECT_GE(f.timestampUs, submitted[i] - 1);
        std::vector<std::vector<uint8_t>> units;
        ASSERT_TRUE(SplitAnnexB(f.bytes, units));
        ASSERT_FALSE(units.empty());
        std::vector<int> types;
        for (const auto& u : units) types.push_back(u.empty() ? -1 : u[0] & 0x1F);
        if (f.keyframe) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            for (size_t k = 2; k < types.size(); ++k) EXPECT_EQ(types[k], 5);
        } else {
            for (int t : types) EXPECT_EQ(t, 1);
        }
        uint8_t* planes[3] = {};
        SBufferInfo info{};
        ASSERT_EQ(decoder->DecodeFrameNoDelay(f.bytes.data(), int(f.bytes.size()), planes, &info), dsErrorFree);
        ASSERT_EQ(info.iBufferStatus, 1);
        EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, kW);
        EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, kH);
    }
}

// A caller faster than the service: while the first frame's output is still being handed
// over, Encode goes on taking frames without waiting. The service keeps only the newest of
// them, what comes out keeps its order, and the key frame asked of a frame the service
// dropped comes with the frame it kept.
TEST_F(MacVideoEncoderTest, AFastCallerNeverWaitsAndTheNewestFrameComesOut) {
    constexpr int kFrames = 6, kForced = 2;
    Latch holding, released;
    std::atomic<bool> first{true};
    FrameSink sink;
    auto encoder = CreateVideoEncoder();
    SetVideoEncoderCallback(encoder.get(), [&, keep = sink.Callback()](const EncodedFrame& frame) {
        keep(frame);
        if (!first.exchange(false)) return;
        holding.Open();
        released.Wait();
    });
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 800));
    const auto timestamp = [](int i) { return 1000003 + int64_t{i} * 33333; };
    ASSERT_TRUE(EncodeFrame(*encoder, 0, timestamp(0), true));
    ASSERT_TRUE(holding.Wait());
    Latch fed;
    std::vector<bool> accepted;
    std::thread feeder([&] {
        for (int i = 1; i < kFrames; ++i) accepted.push_back(EncodeFrame(*encoder, i, timestamp(i), i == kForced));
        fed.Open();
    });
    EXPECT_TRUE(fed.Wait()) << "Encode waited for the busy service";
    released.Open();
    feeder.join();
    EXPECT_EQ(accepted, std::vector<bool>(kFrames - 1, true));
    encoder->Flush();

    const auto frames = sink.Take();
    ASSERT_EQ(frames.size(), 2u);
    testvideo::H264Decoder decoder;
    ASSERT_TRUE(decoder);
    const int kept[] = {0, kFrames - 1};
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(kept[k]));
        EXPECT_GE(frames[k].timestampUs, timestamp(kept[k]) - 1);
        EXPECT_LE(frames[k].timestampUs, timestamp(kept[k]));
        EXPECT_TRUE(frames[k].keyframe);
        uint8_t* planes[3] = {};
        SBufferInfo info{};
        ASSERT_EQ(decoder->DecodeFrameNoDelay(frames[k].bytes.data(), int(frames[k].bytes.size()), planes, &info),
                  dsErrorFree);
        EXPECT_EQ(info.iBufferStatus, 1);
    }
}

// The caller's frame is read during Encode only, whatever its rows' layout: padded rows and
// bottom-up rows (a negative stride) come out as they were during the call, though the
// caller overwrites its memory as soon as Encode returns.
TEST_F(MacVideoEncoderTest, TheFrameIsReadDuringEncodeWhateverItsRowLayout) {
    constexpr uint8_t kTop = 200, kBottom = 60;  // grey levels of the picture's halves
    struct Case {
        const char* name;
        int rowBytes;   // distance of stored rows
        bool bottomUp;  // last row stored first
    };
    const Case cases[] = {
        {"packed rows", kW * 4, false},
        {"padded rows", kW * 4 + 52, false},
        {"bottom-up rows", kW * 4 + 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> memory(size_t(c.rowBytes) * kH, 0xEE);
        for (int row = 0; row < kH; ++row) {
            uint8_t* stored = &memory[size_t(c.bottomUp ? kH - 1 - row : row) * c.rowBytes];
            const uint8_t grey = row < kH / 2 ? kTop : kBottom;
            for (int x = 0; x < kW; ++x) {
                stored[x * 4] = stored[x * 4 + 1] = stored[x * 4 + 2] = grey;
                stored[x * 4 + 3] = 255;
            }
        }
        const uint8_t* data = c.bottomUp ? &memory[size_t(kH - 1) * c.rowBytes] : memory.data();
        const int32_t stride = c.bottomUp ? -c.rowBytes : c.rowBytes;

        FrameSink sink;
        auto encoder = CreateVideoEncoder();
        SetVideoEncoderCallback(encoder.get(), sink.Callback());
        ASSERT_TRUE(encoder->Init(kW, kH, 30, 2000));
        ASSERT_TRUE(encoder->Encode(data, stride, kW, kH, 0, true));
        std::fill(memory.begin(), memory.end(), uint8_t(0x10));
        encoder->Flush();
        const auto frames = sink.Take();
        ASSERT_EQ(frames.size(), 1u);

        testvideo::H264Decoder decoder;
        ASSERT_TRUE(decoder);
        uint8_t* planes[3] = {};
        SBufferInfo info{};
        ASSERT_EQ(decoder->DecodeFrameNoDelay(frames[0].bytes.data(), int(frames[0].bytes.size()), planes, &info),
                  dsErrorFree);
        ASSERT_EQ(info.iBufferStatus, 1);
        // Limited-range luma of a grey level (ITU-R BT.601): 16 + 219 x level / 255.
        const auto luma = [](int grey) { return 16 + 219 * grey / 255; };
        const int stride0 = info.UsrData.sSystemBuffer.iStride[0];
        for (const int row : {2, kH / 2 - 3, kH / 2 + 2, kH - 3}) {
            const int expected = luma(row < kH / 2 ? kTop : kBottom);
            for (const int x : {1, kW / 2, kW - 2})
                EXPECT_NEAR(planes[0][row * stride0 + x], expected, 6) << "row " << row << ", column " << x;
        }
    }
}

// The output path on exact samples: status and sample checks, key flag, parameter sets,
// the length-prefix walk with zero, overrunning and short lengths, and what counts.
TEST_F(MacVideoEncoderTest, OutputConvertsSamplesToAnnexB) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1F, 0xAA}, pps = {0x68, 0xCE, 0x38, 0x80};
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x21}, slice = {0x41, 0x9A, 0x02};
    using A = SampleSpec::Attachments;
    const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        SampleSpec spec;
        cf::Status status;
        bool delivered;
        std::vector<uint8_t> expected;
        bool keyframe;
        int nals;
    };
    const std::vector<uint8_t> twoUnits = LengthPrefixed({idr, slice});
    const std::vector<Case> cases = {
        {"key frame: parameter sets first", {{sps, pps}, true, twoUnits, A::Sync}, 0, true,
         AnnexB({sps, pps, idr, slice}), true, 2},
        {"not sync: no parameter sets", {{sps, pps}, true, twoUnits, A::NotSync}, 0, true, AnnexB({idr, slice}),
         false, 2},
        {"no attachments: not a key frame", {{sps, pps}, true, twoUnits, A::None}, 0, true, AnnexB({idr, slice}),
         false, 2},
        {"second length zero", {{}, true, join(LengthPrefixed({slice}), {0, 0, 0, 0, 0x41, 0x01}), A::NotSync}, 0,
         true, AnnexB({slice}), false, 1},
        {"second length overruns", {{}, true, join(LengthPrefixed({slice}), {0, 0, 0, 9, 0x41, 0x01}), A::NotSync},
         0, true, AnnexB({slice}), false, 1},
        {"huge length", {{}, true, join(LengthPrefixed({slice}), {0xFF, 0xFF, 0xFF, 0xFF, 1}), A::NotSync}, 0, true,
         AnnexB({slice}), false, 1},
        {"three bytes left over", {{}, true, join(LengthPrefixed({slice}), {0, 0, 1}), A::NotSync}, 0, true,
         AnnexB({slice}), false, 1},
        {"first length zero: nothing", {{}, true, join({0, 0, 0, 0}, LengthPrefixed({slice})), A::NotSync}, 0, false,
         {}, false, 0},
        {"empty data", {{}, true, {}, A::NotSync}, 0, false, {}, false, 0},
        {"no data buffer", {{}, false, {}, A::NotSync}, 0, false, {}, false, 0},
        {"key frame without a format description", {{}, true, twoUnits, A::Sync}, 0, true, AnnexB({idr, slice}),
         true, 2},
        {"key frame without data: parameter sets only", {{sps, pps}, false, {}, A::Sync}, 0, true,
         AnnexB({sps, pps}), true, 0},
        {"error status", {{sps, pps}, true, twoUnits, A::Sync}, -12902, false, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacVideoEncoder encoder;
        FrameSink sink;
        SetVideoEncoderCallback(&encoder, sink.Callback());
        cm::SampleBufferRef sample = MakeSample(c.spec);
        ASSERT_NE(sample, nullptr);
        logs.Clear();
        MacVideoEncoder::OutputCallback(&encoder, nullptr, c.status, 0, sample);
        const std::string log = logs.Take();
        cf::Release(sample);
        const auto frames = sink.Take();
        ASSERT_EQ(frames.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) {
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(frames[0].bytes, c.expected);
        EXPECT_EQ(frames[0].keyframe, c.keyframe);
        EXPECT_EQ(frames[0].timestampUs, 1234567);
        std::string expectedLog;
        if (c.keyframe && !c.spec.parameterSets.empty())
            expectedLog += "[QVR-VT] SPS: profile_idc=42 constraint=c0 level_idc=1f (profile-level-id=42c01f)\n";
        expectedLog += "[QVR-VT] OutputCallback #1: AU " + std::to_string(c.expected.size()) + " bytes, " +
                       std::to_string(c.nals) + " NALs, key=" + (c.keyframe ? "1" : "0") + ", ts=1234567\n";
        EXPECT_EQ(log, expectedLog);
    }

    // Neither a null sample nor an invalid time stamp is read as anything.
    MacVideoEncoder encoder;
    FrameSink sink;
    SetVideoEncoderCallback(&encoder, sink.Callback());
    MacVideoEncoder::OutputCallback(&encoder, nullptr, 0, 0, nullptr);
    SampleSpec noTime{{}, true, LengthPrefixed({slice}), A::NotSync, cm::kTimeInvalid};
    cm::SampleBufferRef sample = MakeSample(noTime);
    logs.Clear();
    MacVideoEncoder::OutputCallback(&encoder, nullptr, 0, 0, sample);
    logs.Take();
    cf::Release(sample);
    const auto frames = sink.Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestampUs, 0);
}

// Without a callback nothing is counted; from the first callback on, outputs 1 to 5 and
// every 200th are logged.
TEST_F(MacVideoEncoderTest, OutputLogCadence) {
    MacVideoEncoder encoder;
    SampleSpec spec{{}, true, LengthPrefixed({{0x41, 0x01}}), SampleSpec::Attachments::NotSync};
    cm::SampleBufferRef sample = MakeSample(spec);
    logs.Clear();
    for (int i = 0; i < 3; ++i) MacVideoEncoder::OutputCallback(&encoder, nullptr, 0, 0, sample);
    EXPECT_EQ(logs.Take(), "");

    int delivered = 0;
    SetVideoEncoderCallback(&encoder, [&delivered](const EncodedFrame&) { ++delivered; });
    logs.Clear();
    for (int i = 0; i < 401; ++i) MacVideoEncoder::OutputCallback(&encoder, nullptr, 0, 0, sample);
    const std::string log = logs.Take();
    cf::Release(sample);
    EXPECT_EQ(delivered, 401);
    std::string expected;
    for (int n : {1, 2, 3, 4, 5, 200, 400})
        expected += "[QVR-VT] OutputCallback #" + std::to_string(n) + ": AU 6 bytes, 1 NALs, key=0, ts=1234567\n";
    EXPECT_EQ(log, expected);
}

// The way the core uses it: Init, Encode and Shutdown move between threads without
// overlapping, while other threads replace the callback and read IsInitialized, and output
// arrives on the service's thread. Destruction with frames in flight delivers nothing late.
TEST_F(MacVideoEncoderTest, ThreadsHandOperationsOverWhileCallbacksChange) {
    auto encoder = CreateVideoEncoder();
    IVideoEncoder* raw = encoder.get();
    FrameSink sinks[2];
    // Installed before any output can arrive: an encoder without a callback drops its
    // output, and the setter thread may start late.
    SetVideoEncoderCallback(raw, sinks[1].Callback());
    std::atomic<bool> done{false};
    // Installed before the first output, which may come before the setter first runs.
    SetVideoEncoderCallback(raw, sinks[1].Callback());
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            SetVideoEncoderCallback(raw, sinks[i % 2].Callback());
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        int reads = 0;
        while (!done.load()) {
            reads += raw->IsInitialized() ? 1 : 0;
            std::this_thread::yield();
        }
    });
    constexpr int kRounds = 3, kFramesPerRound = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::thread worker([&, round] {
            ASSERT_TRUE(raw->Init(kW, kH, 30, 500));
            // At a pace the service keeps up with, so that it drops none.
            for (int i = 0; i < kFramesPerRound; ++i) {
                ASSERT_TRUE(EncodeFrame(*raw, i, round * 1000 + i, i == 0));
                raw->Flush();
            }
            raw->Shutdown();
        });
        worker.join();
    }
    done.store(true);
    setter.join();
    reader.join();
    size_t delivered = 0;
    for (auto& sink : sinks) delivered += sink.Take().size();
    EXPECT_EQ(delivered, size_t(kRounds * kFramesPerRound));

    // Frames still queued when the encoder goes: no output reaches the released encoder.
    std::atomic<int> late{0};
    {
        auto shortLived = CreateVideoEncoder();
        SetVideoEncoderCallback(shortLived.get(), [&late](const EncodedFrame&) { ++late; });
        ASSERT_TRUE(shortLived->Init(kW, kH, 30, 500));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(EncodeFrame(*shortLived, i, i, false));
    }
    const int afterDestruction = late.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(late.load(), afterDestruction);
}

}  // namespace
