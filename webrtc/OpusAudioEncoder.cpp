/*
 * Turns float audio buffers into 20 ms Opus packets that carry their place on a 48 kHz clock.
 * Encode builds the Opus encoder on its first call and a soxr resampler whenever the input rate is
 * not 48000 Hz, both kept in Codec so that their library handles are freed together. Each buffer
 * is mixed to stereo by ToStereo, resampled if needed, converted by ToPcm16 and appended to
 * `pending`. Whole 1920-value frames are then cut from the front, and any remainder waits for the
 * next call. `samplesEncoded` advances by 960 for every frame consumed and gives each packet its
 * offset.
 */
#include "webrtc/OpusAudioEncoder.h"

#include <opus/opus.h>
#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

// Owns the two library handles. Each is null until Encode first needs it, and the destructor frees
// only those that were made.
struct OpusAudioEncoder::Codec {
    OpusEncoder* opus = nullptr;
    soxr_t resampler = nullptr;
    // Input rate the current resampler was built for. When a call brings another rate, the
    // resampler is replaced.
    int resamplerRate = 0;

    ~Codec() {
        if (resampler) soxr_delete(resampler);
        if (opus) opus_encoder_destroy(opus);
    }
};

OpusAudioEncoder::OpusAudioEncoder() : codec(std::make_unique<Codec>()) {}

OpusAudioEncoder::~OpusAudioEncoder() = default;

// The result spans -32767..32767 symmetrically, since -1.0 times 32767 also gives -32767. For
// example, 0.5 gives 16383.5, which truncates to 16383.
int16_t OpusAudioEncoder::ToPcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float v = sample > 1.0f ? 1.0f : sample;
    if (v < -1.0f) return -32767;
    return static_cast<int16_t>(v * 32767.0f);
}

namespace {

// Mixes interleaved samples of any channel count to stereo. Channels beyond the first
// two are shared equally between both sides at half weight, and the sum is scaled back
// so that a full-scale input stays within full scale.
std::vector<float> ToStereo(const float* samples, size_t frames, int channels) {
    // Mono is copied to both sides. Two channels pass unchanged, because extra is 0 and scale is
    // 1. With six channels at 1.0, scale is 1/(1+0.5*4) = 1/3 and each side is (1 + 0.5*4)/3 = 1.
    // NaN samples count as 0 throughout.
    std::vector<float> stereo(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float* in = samples + i * static_cast<size_t>(channels);
        auto clean = [](float s) { return std::isnan(s) ? 0.0f : s; };
        if (channels == 1) {
            stereo[2 * i] = stereo[2 * i + 1] = clean(in[0]);
            continue;
        }
        float extra = 0.0f;
        for (int c = 2; c < channels; ++c) extra += clean(in[c]);
        const float scale = 1.0f / (1.0f + 0.5f * static_cast<float>(channels - 2));
        stereo[2 * i] = (clean(in[0]) + 0.5f * extra) * scale;
        stereo[2 * i + 1] = (clean(in[1]) + 0.5f * extra) * scale;
    }
    return stereo;
}

}  // namespace

std::vector<OpusAudioEncoder::Frame> OpusAudioEncoder::Encode(const float* samples, int frames, int channels,
                                                              int sampleRate) {
    std::vector<Frame> out;
    // A null buffer or any non-positive count returns no frames and leaves the pending samples and
    // the clock as they were.
    if (!samples || frames <= 0 || channels <= 0 || sampleRate <= 0) return out;

    if (!codec->opus) {
        int error = OPUS_OK;
        // The encoder is made lazily. On failure it stays null and the exception propagates, so
        // the next call tries again.
        codec->opus = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
        if (error != OPUS_OK || !codec->opus) {
            codec->opus = nullptr;
            throw std::runtime_error(std::string("opus encoder: ") + opus_strerror(error));
        }
        // 96000 bits per second, set once when the encoder is made.
        opus_encoder_ctl(codec->opus, OPUS_SET_BITRATE(96000));
    }

    std::vector<float> stereo = ToStereo(samples, static_cast<size_t>(frames), channels);
    if (sampleRate != kSampleRate) {
        if (!codec->resampler || codec->resamplerRate != sampleRate) {
            if (codec->resampler) soxr_delete(codec->resampler);
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t error = nullptr;
            codec->resampler = soxr_create(sampleRate, kSampleRate, kChannels, &error, &io, &quality, nullptr);
            codec->resamplerRate = sampleRate;
            if (error || !codec->resampler) {
                codec->resampler = nullptr;
                throw std::runtime_error(std::string("resampler: ") + (error ? error : "unknown error"));
            }
        }
        // Room for the converted length plus 64 frames of slack. For example, 441 frames at 44100
        // Hz gives ceil(480) + 64 = 544 stereo frames.
        const size_t capacity =
            static_cast<size_t>(std::ceil(static_cast<double>(frames) * kSampleRate / sampleRate)) + 64;
        std::vector<float> resampled(capacity * kChannels);
        size_t used = 0, produced = 0;
        // soxr can hand back fewer frames than the rate ratio implies, because it holds some back
        // as delay. The output is therefore cut to `produced`, and the held-back frames come out
        // in later calls.
        soxr_process(codec->resampler, stereo.data(), static_cast<size_t>(frames), &used, resampled.data(),
                     capacity, &produced);
        resampled.resize(produced * kChannels);
        stereo.swap(resampled);
    }

    pending.reserve(pending.size() + stereo.size());
    for (float s : stereo) pending.push_back(ToPcm16(s));

    // 960 samples times 2 channels gives 1920 interleaved values per Opus frame.
    const size_t frameValues = static_cast<size_t>(kFrameSamples) * kChannels;
    size_t consumed = 0;
    unsigned char packet[4000];
    while (pending.size() - consumed >= frameValues) {
        const opus_int32 bytes =
            opus_encode(codec->opus, pending.data() + consumed, kFrameSamples, packet, sizeof(packet));
        consumed += frameValues;
        // The offset is taken before the counter moves, so the first frame is at 0, the second at
        // 960 and the third at 1920. The cast to 32 bits wraps the value.
        const auto offset = static_cast<uint32_t>(samplesEncoded);
        samplesEncoded += kFrameSamples;
        if (bytes <= 0) continue;  // a frame the codec refused leaves a gap in time, not a shift
        Frame frame;
        frame.data.assign(reinterpret_cast<const std::byte*>(packet),
                          reinterpret_cast<const std::byte*>(packet) + bytes);
        frame.sampleOffset = offset;
        out.push_back(std::move(frame));
    }
    // Only whole frames are removed. Fewer than 1920 values stay behind and are completed by the
    // next buffer.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    return out;
}
