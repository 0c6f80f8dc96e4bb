/*
 * Tests the Opus wrapper's float-to-16-bit conversion, its gathering of arbitrary input buffers
 * into 20 ms frames stamped on a 48 kHz sample clock, its refusal of empty or invalid input, and
 * that a tone survives encoding at several rates and channel counts. The last test decodes with
 * libopus itself and measures the tone's frequency and level.
 */
#include "webrtc/OpusAudioEncoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(OpusAudioEncoder, SampleConversion) {
    // Values clamp to plus or minus 32767, never -32768, NaN becomes 0, and 0.5 maps to 16383, so
    // 16383.5 is truncated rather than rounded.
    const std::pair<float, int16_t> cases[] = {
        {1.5f, 32767},   {1.0f, 32767},     {0.5f, 16383},  {0.0f, 0},
        {-0.5f, -16383}, {-1.0f, -32767},   {-1.5f, -32767}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(OpusAudioEncoder::ToPcm16(in), out) << in;
}

// A tone as the capture delivers it: interleaved float, every channel the same.
std::vector<float> Tone(int frames, int channels, int rate, double hz, int64_t& phase) {
    std::vector<float> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    // The phase is carried through the reference, so successive buffers join without a jump in the
    // wave.
    for (int i = 0; i < frames; ++i, ++phase) {
        const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(phase) / rate));
        for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i * channels + c)] = v;
    }
    return samples;
}

TEST(OpusAudioEncoder, TwentyMillisecondFramesStampedFromTheFirstBuffer) {
    OpusAudioEncoder encoder;
    int64_t phase = 0;
    std::vector<uint32_t> offsets;
    std::vector<size_t> perCall;
    for (int call = 0; call < 6; ++call) {
        const auto tone = Tone(480, 2, 48000, 440, phase);  // 10 ms stereo
        const auto frames = encoder.Encode(tone.data(), 480, 2, 48000);
        perCall.push_back(frames.size());
        for (const auto& f : frames) {
            EXPECT_FALSE(f.data.empty());
            offsets.push_back(f.sampleOffset);
        }
    }
    // Each call brings 480 frames, half of a 960-sample Opus frame at 48 kHz, so only every second
    // call completes one, and the offsets step by 960 from the first buffer.
    EXPECT_EQ(perCall, (std::vector<size_t>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 960, 1920}));
}

// A null buffer, zero frames, zero channels and a zero rate each yield no frame.
TEST(OpusAudioEncoder, NothingForEmptyOrInvalidBuffers) {
    OpusAudioEncoder encoder;
    const float one = 0.5f;
    EXPECT_TRUE(encoder.Encode(nullptr, 480, 2, 48000).empty());
    EXPECT_TRUE(encoder.Encode(&one, 0, 2, 48000).empty());
    EXPECT_TRUE(encoder.Encode(&one, 1, 0, 48000).empty());
    EXPECT_TRUE(encoder.Encode(&one, 1, 1, 0).empty());
}

// Decodes what the encoder made and measures the tone's frequency by zero crossings of
// the left channel, skipping the codec's and resampler's start-up.
double DecodedFrequency(const std::vector<OpusAudioEncoder::Frame>& frames, double& rms) {
    int error = 0;
    // The decoder always runs at 48 kHz stereo, whatever the encoder was fed.
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> left;
    std::vector<opus_int16> pcm(960 * 2);
    for (const auto& f : frames) {
        const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(f.data.data()),
                                  static_cast<opus_int32>(f.data.size()), pcm.data(), 960, 0);
        EXPECT_EQ(n, 960);
        for (int i = 0; i < n; ++i) left.push_back(pcm[static_cast<size_t>(2 * i)] / 32768.0f);
    }
    opus_decoder_destroy(decoder);
    // 4800 samples are 0.1 s at 48 kHz, dropped as start-up before counting.
    const size_t skip = 4800;
    int crossings = 0;
    double energy = 0;
    for (size_t i = skip + 1; i < left.size(); ++i) {
        if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
        energy += left[i] * left[i];
    }
    const double seconds = static_cast<double>(left.size() - skip) / 48000.0;
    rms = std::sqrt(energy / static_cast<double>(left.size() - skip));
    // A sine crosses zero twice per cycle; 50 frames leave 0.9 s after the skip, and a 440 Hz tone
    // gives 792 crossings there, so 792 / 2 / 0.9 = 440.
    return crossings / 2.0 / seconds;
}

TEST(OpusAudioEncoder, ToneSurvivesAnyRateAndChannelCount) {
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : {Case{48000, 2}, Case{48000, 1}, Case{44100, 2}, Case{16000, 1}, Case{96000, 6}}) {
        OpusAudioEncoder encoder;
        int64_t phase = 0;
        std::vector<OpusAudioEncoder::Frame> frames;
        // One hundredth of the rate is a 10 ms buffer, for example 441 frames at 44.1 kHz.
        const int perBuffer = c.rate / 100;
        for (int i = 0; i < 100; ++i) {  // one second in 10 ms buffers
            const auto tone = Tone(perBuffer, c.channels, c.rate, 440, phase);
            for (auto& f : encoder.Encode(tone.data(), perBuffer, c.channels, c.rate)) frames.push_back(std::move(f));
        }
        // One second is 50 frames; resampling may hold back a little of it.
        EXPECT_GE(frames.size(), 48u) << c.rate << " Hz " << c.channels << " ch";
        EXPECT_LE(frames.size(), 50u) << c.rate << " Hz " << c.channels << " ch";
        // Offsets stay on the 960-per-frame 48 kHz clock whatever the input rate.
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sampleOffset, 960u * i);
        double rms = 0;
        EXPECT_NEAR(DecodedFrequency(frames, rms), 440.0, 10.0) << c.rate << " Hz " << c.channels << " ch";
        // A 0.5-amplitude sine has an RMS near 0.35, so 0.1 leaves room for codec loss while still
        // catching silence.
        EXPECT_GT(rms, 0.1) << c.rate << " Hz " << c.channels << " ch";
    }
}

}  // namespace
