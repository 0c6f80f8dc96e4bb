#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Turns captured float audio of any rate and channel count into the Opus stream that the
// offer's audio section declares (RFC 7587: 48000 Hz clock, two channels): channels are
// mixed to stereo, other rates resampled to 48000 Hz, samples converted to 16 bits, and
// every 20 ms of sound encoded as one Opus frame.
class OpusAudioEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamples = 960;  // 20 ms at 48000 Hz, per channel

    struct Frame {
        std::vector<std::byte> data;  // one Opus packet
        uint32_t sampleOffset;        // 48 kHz ticks since the first buffer, wrapping
    };

    OpusAudioEncoder();
    ~OpusAudioEncoder();
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    // Takes one buffer of `frames` x `channels` interleaved samples and returns the Opus
    // frames it completes (none while less than 20 ms is pending). Throws std::runtime_error
    // when the codec or the resampler cannot be set up.
    std::vector<Frame> Encode(const float* samples, int frames, int channels, int sampleRate);

    // The 16-bit conversion of one sample: above 1.0 reads as 1.0, below -1.0 gives
    // -32767, otherwise the value times 32767 truncated toward zero; NaN gives 0.
    static int16_t ToPcm16(float sample);

private:
    struct Codec;
    std::unique_ptr<Codec> codec;
    std::vector<int16_t> pending;  // interleaved stereo at 48 kHz, not yet encoded
    uint64_t samplesEncoded = 0;
};
