#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// One encoded frame, valid only during the output callback; `data` belongs to the encoder.
// H.264: one Annex-B access unit (4-byte start codes, parameter sets first on key frames).
// VP8: one compressed frame as the codec produced it.
struct EncodedFrame {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int64_t timestampUs = 0;
    bool keyframe = false;
};

using EncodedFrameCallback = std::function<void(const EncodedFrame& frame)>;

// A video encoder of BGRA frames. Init, Encode, Shutdown and destruction take no lock: the
// caller never overlaps them on one encoder. IsInitialized may be read from any thread.
class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;

    // Returns true at once, changing nothing, when already set up.
    virtual bool Init(int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) = 0;
    // `data` holds `height` rows of `width` x 4 bytes, `stride` bytes apart; the size is the
    // one given to Init. False when not set up or when the codec refuses the frame.
    virtual bool Encode(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                        int64_t timestampUs, bool forceKeyframe) = 0;
    virtual void Flush() = 0;
    // Harmless when not set up; the output callback stays installed.
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;
    // 0 H.264, 1 VP8.
    virtual int32_t GetCodecType() const { return 0; }
};

// Each setter installs the output callback of its own implementation only, replacing the
// previous one; given any other encoder or null, it changes nothing and drops `callback`.
// Safe from any thread at any time.
void SetVideoEncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback);
void SetVp8EncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback);

// Never null. A new encoder is not set up, has no callback and has opened nothing.
std::unique_ptr<IVideoEncoder> CreateVideoEncoder();  // H.264 on the platform's service
std::unique_ptr<IVideoEncoder> CreateVp8Encoder();    // VP8 in software
