/*
 * Tests the VP8 software encoder through IVideoEncoder on a single thread. It checks which calls
 * the encoder accepts in each state and what it logs. It also covers how key frames, timestamps
 * and frame rates are handled, and which settings reach libvpx. Frames come from SolidFrame and
 * are collected by a FrameSink installed with SetVp8EncoderCallback. Library settings are read
 * back from the recorded control calls, and output colours are checked by decoding with libvpx's
 * own VP8 decoder. OtherEncoder is a non-VP8 implementation, used to show that the VP8-specific
 * setter ignores it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "media/IVideoEncoder.h"
#include "tests/media/Vp8LibraryCalls.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/VideoFrames.h"

namespace {

constexpr int kW = 64, kH = 48;

// Builds an encoder at the shared test size and 1000 kbps with the sink installed; fps is a
// parameter for the key-frame tests. A failed Init is recorded as a non-fatal failure, and the
// encoder is returned anyway.
std::unique_ptr<IVideoEncoder> ReadyEncoder(FrameSink& sink, int fps = 30) {
    auto encoder = CreateVp8Encoder();
    SetVp8EncoderCallback(encoder.get(), sink.Callback());
    EXPECT_TRUE(encoder->Init(kW, kH, fps, 1000));
    return encoder;
}

// Width and height default to the encoder's size. Passing other values builds a frame of that size
// with a matching stride, to test mismatches.
bool EncodeFrame(IVideoEncoder& encoder, int index, int64_t timestampUs, bool forceKeyframe,
                 int width = kW, int height = kH) {
    auto frame = SolidFrame(width, height, 30, 120, 200, index);
    return encoder.Encode(frame.data(), width * 4, width, height, timestampUs, forceKeyframe);
}

// Decodes a sequence of VP8 frames and returns the mean of each plane of the last picture.
struct DecodedPicture {
    unsigned width = 0, height = 0;
    // Means of 8-bit samples, so a flat frame gives values near its Y, U and V components.
    double y = 0, u = 0, v = 0;
};

// Sums only the visible w by h area. Each row starts at j times the plane's stride, which can be
// wider than w, so padding is never counted.
double PlaneMean(const vpx_image_t* img, int plane, unsigned w, unsigned h) {
    double sum = 0;
    for (unsigned j = 0; j < h; ++j)
        for (unsigned x = 0; x < w; ++x) sum += img->planes[plane][j * img->stride[plane] + x];
    return sum / (w * h);
}

DecodedPicture DecodeAll(const std::vector<FrameSink::Frame>& frames) {
    vpx_codec_ctx_t decoder;
    DecodedPicture picture;
    EXPECT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    for (const auto& f : frames) {
        EXPECT_EQ(vpx_codec_decode(&decoder, f.bytes.data(), static_cast<unsigned>(f.bytes.size()),
                                   nullptr, 0),
                  VPX_CODEC_OK);
        vpx_codec_iter_t iter = nullptr;
        // One decode call can yield several pictures or none. Each one overwrites the fields, so
        // the result describes the last picture decoded.
        while (vpx_image_t* img = vpx_codec_get_frame(&decoder, &iter)) {
            picture.width = img->d_w;
            picture.height = img->d_h;
            picture.y = PlaneMean(img, VPX_PLANE_Y, img->d_w, img->d_h);
            // Chroma planes are half the size, rounded up: a 64x48 picture has 32x24 chroma, and a
            // width of 65 would give 33.
            picture.u = PlaneMean(img, VPX_PLANE_U, (img->d_w + 1) / 2, (img->d_h + 1) / 2);
            picture.v = PlaneMean(img, VPX_PLANE_V, (img->d_w + 1) / 2, (img->d_h + 1) / 2);
        }
    }
    vpx_codec_destroy(&decoder);
    return picture;
}

// Stands for any other implementation of the interface.
class OtherEncoder : public IVideoEncoder {
public:
    // Returns fixed values and does nothing else. GetCodecType is not overridden, so calling it
    // gives the interface's default.
    bool Init(int32_t, int32_t, int32_t, int32_t) override { return true; }
    bool Encode(const uint8_t*, int32_t, int32_t, int32_t, int64_t, bool) override { return true; }
    void Flush() override {}
    void Shutdown() override {}
    bool IsInitialized() const override { return false; }
};

TEST(Vp8SoftwareEncoder, NewEncoderIsVp8AndNotSetUp) {
    auto encoder = CreateVp8Encoder();
    ASSERT_NE(encoder, nullptr);
    // VP8 reports 1, while an implementation that keeps the interface default reports 0.
    EXPECT_EQ(encoder->GetCodecType(), 1);
    EXPECT_FALSE(encoder->IsInitialized());
    OtherEncoder other;
    EXPECT_EQ(other.GetCodecType(), 0);
}

TEST(Vp8SoftwareEncoder, InitLogsItsConfiguration) {
    auto encoder = CreateVp8Encoder();
    testlog::LogRecorder logs;
    EXPECT_TRUE(encoder->Init(640, 480, 30, 2000));
    // The log line repeats the size, frame rate and bitrate exactly as passed to Init.
    EXPECT_EQ(logs.Take(), "[QVR-VP8] VP8 software encoder initialized 640x480@30fps 2000kbps\n");
    EXPECT_TRUE(encoder->IsInitialized());
}

TEST(Vp8SoftwareEncoder, EncodeRefusedUnlessSetUp) {
    FrameSink sink;
    auto encoder = CreateVp8Encoder();
    SetVp8EncoderCallback(encoder.get(), sink.Callback());
    // Encode fails when Init has never been called, even with a callback installed.
    EXPECT_FALSE(EncodeFrame(*encoder, 0, 0, true)) << "before Init";

    testlog::LogRecorder logs;
    // A zero width is rejected by the library. The logged reason is libvpx's error text, and the
    // encoder stays uninitialised.
    EXPECT_FALSE(encoder->Init(0, kH, 30, 1000));
    EXPECT_EQ(logs.Take(), "[QVR-VP8] Encoder init failed: Invalid parameter\n");
    EXPECT_FALSE(encoder->IsInitialized());
    EXPECT_FALSE(EncodeFrame(*encoder, 0, 0, true)) << "after a failed Init";

    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, true));
    encoder->Shutdown();
    EXPECT_FALSE(encoder->IsInitialized());
    EXPECT_FALSE(EncodeFrame(*encoder, 1, 1, true)) << "after Shutdown";
    // Only the single encode between a successful Init and Shutdown produced output.
    EXPECT_EQ(sink.Take().size(), 1u);
}

TEST(Vp8SoftwareEncoder, SecondInitKeepsTheFirstConfiguration) {
    FrameSink sink;
    auto encoder = CreateVp8Encoder();
    SetVp8EncoderCallback(encoder.get(), sink.Callback());
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    testlog::LogRecorder logs;
    // A second Init while the encoder is set up returns true but logs nothing and changes nothing.
    // The encoder stays at 64x48 and 1000 kbps.
    EXPECT_TRUE(encoder->Init(2 * kW, 2 * kH, 30, 4000));
    EXPECT_EQ(logs.Take(), "");
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, false));
    // A frame of the size the second Init asked for is refused, because the first size is still in
    // force.
    EXPECT_FALSE(EncodeFrame(*encoder, 1, 1, false, 2 * kW, 2 * kH));

    // Only Shutdown followed by Init applies a new size.
    encoder->Shutdown();
    ASSERT_TRUE(encoder->Init(2 * kW, 2 * kH, 30, 4000));
    EXPECT_TRUE(EncodeFrame(*encoder, 2, 2, false, 2 * kW, 2 * kH));
    // Frames 0 and 2 are delivered; the refused frame 1 adds nothing.
    EXPECT_EQ(sink.Take().size(), 2u);
}

TEST(Vp8SoftwareEncoder, FrameOfAnotherSizeFails) {
    struct Case {
        int width, height;
    };
    // Covers wider, shorter, smaller, empty and negative sizes. The source buffer is twice the
    // width, so every positive-size case stays inside it.
    const Case cases[] = {{kW * 2, kH}, {kW, kH - 2}, {kW / 2, kH / 2}, {0, 0}, {-kW, kH}, {kW, -1}};
    FrameSink sink;
    auto encoder = ReadyEncoder(sink);
    std::vector<uint8_t> pixels(static_cast<size_t>(kW) * 2 * kH * 4, 0x40);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        testlog::LogRecorder logs;
        // The stride is always the buffer's full row of 512 bytes (64 * 2 * 4), whatever width is
        // claimed.
        EXPECT_FALSE(encoder->Encode(pixels.data(), kW * 2 * 4, c.width, c.height, 0, false));
        const std::string log = logs.Take();
        // An image the library cannot even allocate is refused before encoding, silently.
        if (c.width >= 0 && c.height >= 0) {
            EXPECT_EQ(log, "[QVR-VP8] Encode error: Invalid parameter\n");
        }
    }
    // None of the refused cases produced any output.
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, false)) << "the encoder is still usable";
}

TEST(Vp8SoftwareEncoder, ForcedKeyFramesAreFlagged) {
    // The first entry is false, yet frame 0 is still a key frame. That is why only frames 1 onward
    // are compared with these flags.
    const bool force[] = {false, false, true, false, true, true, false};
    FrameSink sink;
    auto encoder = ReadyEncoder(sink);
    for (size_t i = 0; i < std::size(force); ++i)
        ASSERT_TRUE(EncodeFrame(*encoder, static_cast<int>(i), static_cast<int64_t>(i) * 33333, force[i]));
    auto frames = sink.Take();
    ASSERT_EQ(frames.size(), std::size(force));
    EXPECT_TRUE(frames[0].keyframe) << "the first frame";
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].keyframe, force[i]) << "frame " << i;
    // A VP8 key frame carries the start code 9d 01 2a after its 3-byte frame tag (RFC 6386, 9.1).
    for (const auto& f : frames) {
        // At least ten bytes, which covers the 3-byte tag plus the start code checked below.
        ASSERT_GE(f.bytes.size(), 10u);
        // Bit 0 of the first byte is clear for a key frame and set for any other frame, and it
        // must agree with the sink's flag.
        EXPECT_EQ((f.bytes[0] & 1) == 0, f.keyframe);
        if (f.keyframe) {
            EXPECT_EQ(f.bytes[3], 0x9d);
            EXPECT_EQ(f.bytes[4], 0x01);
            EXPECT_EQ(f.bytes[5], 0x2a);
        }
    }
}

TEST(Vp8SoftwareEncoder, TimeStampsPassThroughExactly) {
    // Includes neighbouring values one apart and values far beyond 32 bits (86400000000001 is
    // larger than 2^32). Any rounding or truncation through the microsecond timebase would show up
    // here.
    const int64_t stamps[] = {0, 1, 33333, 33334, 1000000007, 86400000000001LL, 86400000000002LL};
    FrameSink sink;
    auto encoder = ReadyEncoder(sink);
    for (size_t i = 0; i < std::size(stamps); ++i)
        ASSERT_TRUE(EncodeFrame(*encoder, static_cast<int>(i), stamps[i], false));
    auto frames = sink.Take();
    ASSERT_EQ(frames.size(), std::size(stamps));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].timestampUs, stamps[i]);
}

// The key-frame distance is ten seconds of frames; rates whose product overflows an int
// are clamped, and rates of 0 or less give a distance of 0 (every frame a key frame).
TEST(Vp8SoftwareEncoder, KeyFrameDistanceFollowsTheFrameRate) {
    struct Case {
        int fps;
        bool everyFrameKey;
    };
    // INT_MAX / 10 + 1 = 214748365 is the smallest rate whose ten-second product overflows an int:
    // 2147483650 is greater than 2147483647. INT_MIN behaves like any rate at or below zero.
    const Case cases[] = {{30, false}, {0, true}, {-5, true}, {INT_MAX / 10 + 1, false},
                          {INT_MAX, false}, {INT_MIN, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fps " + std::to_string(c.fps));
        FrameSink sink;
        auto encoder = ReadyEncoder(sink, c.fps);
        // Six frames are far fewer than the clamped or 300-frame distances, so later key frames
        // appear only in the cases where every frame is key.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(EncodeFrame(*encoder, i, i * 1000, false));
        auto frames = sink.Take();
        ASSERT_EQ(frames.size(), 6u);
        for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].keyframe, c.everyFrameKey);
    }
}

// The configuration libvpx runs with and the controls it is given, for the rates the core
// computes (its floor, 1080p at 30, its ceiling), a stream without a frame rate and the
// start-up probe's size.
TEST(Vp8SoftwareEncoder, LibrarySettingsFollowTheArguments) {
    struct Case {
        int width, height, fps, kbps;
        unsigned keyFrameDistance;
    };
    // keyFrameDistance is ten times fps: 300 at 30, 150 at 15 and 0 at 0. The kbps values reach
    // rc_target_bitrate unchanged.
    const Case cases[] = {{1280, 720, 30, 4000, 300}, {1920, 1080, 30, 6220, 300}, {3840, 2160, 30, 10000, 300},
                          {640, 480, 0, 4000, 0},      {320, 240, 15, 1000, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + " " +
                     std::to_string(c.kbps) + "kbps");
        // Clears calls left over from earlier tests, so only this Init's controls are compared.
        TakeVp8ControlCalls();
        auto encoder = CreateVp8Encoder();
        ASSERT_TRUE(encoder->Init(c.width, c.height, c.fps, c.kbps));
        const auto calls = TakeVp8ControlCalls();
        // The same four controls, in this exact order and with these values, are expected for
        // every size and rate.
        const std::vector<std::pair<int, int>> expectedControls = {
            {VP8E_SET_CPUUSED, 8}, {VP8E_SET_STATIC_THRESHOLD, 300}, {VP8E_SET_SHARPNESS, 0},
            {VP8E_SET_MAX_INTRA_BITRATE_PCT, 300}};
        std::vector<std::pair<int, int>> controls;
        for (const auto& call : calls) controls.emplace_back(call.id, call.value);
        EXPECT_EQ(controls, expectedControls);
        ASSERT_FALSE(calls.empty());
        // The first call's snapshot is the library's copy of the configuration right after encoder
        // initialisation, taken before any control could alter it.
        const vpx_codec_enc_cfg_t& cfg = calls.front().config;
        EXPECT_EQ(cfg.g_threads, 4u);
        EXPECT_EQ(cfg.g_w, unsigned(c.width));
        EXPECT_EQ(cfg.g_h, unsigned(c.height));
        EXPECT_EQ(cfg.g_timebase.num, 1);
        // A microsecond timebase, which matches the microsecond timestamps passed to Encode and
        // lets them come out exactly.
        EXPECT_EQ(cfg.g_timebase.den, 1000000);
        EXPECT_EQ(cfg.g_error_resilient, vpx_codec_er_flags_t(VPX_ERROR_RESILIENT_DEFAULT));
        EXPECT_EQ(cfg.g_lag_in_frames, 0u);
        EXPECT_EQ(cfg.rc_end_usage, VPX_VBR);
        EXPECT_EQ(cfg.rc_target_bitrate, unsigned(c.kbps));
        EXPECT_EQ(cfg.rc_min_quantizer, 2u);
        EXPECT_EQ(cfg.rc_max_quantizer, 56u);
        EXPECT_EQ(cfg.rc_undershoot_pct, 95u);
        EXPECT_EQ(cfg.rc_overshoot_pct, 15u);
        EXPECT_EQ(cfg.rc_buf_sz, 1000u);
        EXPECT_EQ(cfg.rc_buf_initial_sz, 500u);
        EXPECT_EQ(cfg.rc_buf_optimal_sz, 600u);
        EXPECT_EQ(cfg.kf_min_dist, 0u);
        EXPECT_EQ(cfg.kf_max_dist, c.keyFrameDistance);
        // Fields the table does not name keep the library's defaults.
        vpx_codec_enc_cfg_t defaults;
        // Defaults are fetched from the linked libvpx at test time rather than written into the
        // test.
        ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &defaults, 0), VPX_CODEC_OK);
        EXPECT_EQ(cfg.g_usage, defaults.g_usage);
        EXPECT_EQ(cfg.g_pass, defaults.g_pass);
        EXPECT_EQ(cfg.rc_dropframe_thresh, defaults.rc_dropframe_thresh);
        EXPECT_EQ(cfg.rc_resize_allowed, defaults.rc_resize_allowed);
        EXPECT_EQ(cfg.kf_mode, defaults.kf_mode);
        EXPECT_EQ(cfg.g_profile, defaults.g_profile);
    }
}

TEST(Vp8SoftwareEncoder, OutputDecodesToTheInputColours) {
    struct Case {
        const char* name;
        uint8_t r, g, b;
        double y, u, v;  // the limited-range BT.601 values of the colour
    };
    // Grey 128 becomes 126 in limited range: 16 + 128 * 219 / 255 is about 125.9.
    const Case cases[] = {{"red", 255, 0, 0, 82, 90, 240}, {"grey", 128, 128, 128, 126, 128, 128},
                          {"blue", 0, 0, 255, 41, 240, 110}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSink sink;
        auto encoder = CreateVp8Encoder();
        SetVp8EncoderCallback(encoder.get(), sink.Callback());
        ASSERT_TRUE(encoder->Init(kW, kH, 30, 4000));
        for (int i = 0; i < 3; ++i) {
            auto frame = SolidFrame(kW, kH, c.r, c.g, c.b, i);
            // Three frames, so the last decoded picture follows a key frame and later frames.
            ASSERT_TRUE(encoder->Encode(frame.data(), kW * 4, kW, kH, i, false));
        }
        DecodedPicture picture = DecodeAll(sink.Take());
        EXPECT_EQ(picture.width, static_cast<unsigned>(kW));
        EXPECT_EQ(picture.height, static_cast<unsigned>(kH));
        // Within the codec's loss of the flat colour, far from any swapped or shifted plane.
        EXPECT_NEAR(picture.y, c.y, 8);
        EXPECT_NEAR(picture.u, c.u, 8);
        EXPECT_NEAR(picture.v, c.v, 8);
    }
}

TEST(Vp8SoftwareEncoder, EncodesWithoutCallbackAndDiscards) {
    auto encoder = CreateVp8Encoder();
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    // Encode succeeds with no callback ever set; the output is simply dropped.
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, true));
    SetVp8EncoderCallback(encoder.get(), nullptr);  // an empty callback discards as well
    EXPECT_TRUE(EncodeFrame(*encoder, 1, 1, false));
}

TEST(Vp8SoftwareEncoder, SetterAcceptsOnlyItsOwnEncoder) {
    // A null encoder pointer must be accepted without any visible effect.
    SetVp8EncoderCallback(nullptr, [](const EncodedFrame&) {});

    auto token = std::make_shared<int>(0);
    OtherEncoder other;
    // The lambda captures token, so its use count shows whether the setter kept a copy of the
    // callback.
    SetVp8EncoderCallback(&other, [token](const EncodedFrame&) {});
    EXPECT_EQ(token.use_count(), 1) << "the refused callback is dropped";

    FrameSink kept, refused;
    auto encoder = ReadyEncoder(kept);
    IVideoEncoder* asOther = &other;
    // Even when passed through the interface type, the OtherEncoder does not reach the VP8
    // encoder. Output keeps going to kept.
    SetVp8EncoderCallback(asOther, refused.Callback());
    ASSERT_TRUE(EncodeFrame(*encoder, 0, 0, false));
    EXPECT_EQ(kept.Take().size(), 1u);
    EXPECT_TRUE(refused.Take().empty());
}

TEST(Vp8SoftwareEncoder, ReplacedAndDestroyedCallbacksAreReleased) {
    auto first = std::make_shared<int>(0), second = std::make_shared<int>(0);
    int firstCalls = 0, secondCalls = 0;
    auto encoder = CreateVp8Encoder();
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    SetVp8EncoderCallback(encoder.get(), [first, &firstCalls](const EncodedFrame&) { ++firstCalls; });
    ASSERT_TRUE(EncodeFrame(*encoder, 0, 0, false));
    SetVp8EncoderCallback(encoder.get(), [second, &secondCalls](const EncodedFrame&) { ++secondCalls; });
    // Replacing a callback releases the old lambda, and the pointer it captured, immediately.
    EXPECT_EQ(first.use_count(), 1);
    ASSERT_TRUE(EncodeFrame(*encoder, 1, 1, false));
    // Each callback saw exactly the one frame encoded while it was installed.
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);

    encoder->Shutdown();
    // One count is held by second and one by the lambda still stored in the encoder.
    EXPECT_EQ(second.use_count(), 2) << "Shutdown keeps the callback";
    encoder.reset();
    // Destroying the encoder drops its stored copy, leaving only the local reference.
    EXPECT_EQ(second.use_count(), 1);
}

// The callback is called without the encoder's lock held, so it may replace itself.
TEST(Vp8SoftwareEncoder, CallbackMayReplaceItself) {
    FrameSink sink;
    auto encoder = CreateVp8Encoder();
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    IVideoEncoder* raw = encoder.get();
    int calls = 0;
    SetVp8EncoderCallback(raw, [raw, &sink, &calls](const EncodedFrame&) {
        ++calls;
        // Replacing from inside the callback: the first frame reaches only this lambda, and the
        // second frame reaches only the sink.
        SetVp8EncoderCallback(raw, sink.Callback());
    });
    ASSERT_TRUE(EncodeFrame(*encoder, 0, 0, false));
    ASSERT_TRUE(EncodeFrame(*encoder, 1, 1, false));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sink.Take().size(), 1u);
}

TEST(Vp8SoftwareEncoder, ShutdownIsIdempotent) {
    auto fresh = CreateVp8Encoder();
    // Shutdown on an encoder that was never initialised is accepted.
    fresh->Shutdown();
    EXPECT_FALSE(fresh->IsInitialized());

    FrameSink sink;
    auto encoder = ReadyEncoder(sink);
    encoder->Shutdown();
    encoder->Shutdown();
    EXPECT_FALSE(encoder->IsInitialized());
    // Flush is accepted on a shut-down encoder as well.
    encoder->Flush();
    // Set up again after two shutdowns, then destroyed while set up.
    ASSERT_TRUE(encoder->Init(kW, kH, 30, 1000));
    EXPECT_TRUE(EncodeFrame(*encoder, 0, 0, false));
    EXPECT_EQ(sink.Take().size(), 1u);
}

}  // namespace
