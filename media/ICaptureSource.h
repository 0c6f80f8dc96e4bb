#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Screen capture of one OS window or of a display rectangle. Frames and audio buffers arrive
// on the capture service's delivery queue, video and audio possibly at the same time. The
// source takes no lock: the caller never overlaps its operations.
class ICaptureSource {
public:
    // One BGRA frame, valid only during the callback.
    struct FrameData {
        const uint8_t* data = nullptr;
        int32_t width = 0;
        int32_t height = 0;
        int32_t stride = 0;  // bytes per row, at least width x 4
        int64_t timestampUs = 0;
    };

    // One buffer of 32-bit float samples, valid only during the callback.
    struct AudioData {
        const float* samples = nullptr;
        int32_t frameCount = 0;
        int32_t channels = 0;
        int32_t sampleRate = 0;
        int64_t timestampUs = 0;
    };

    // A screen rectangle in points, top-left origin.
    struct CaptureRegion {
        int32_t x = 0;
        int32_t y = 0;
        int32_t width = 0;
        int32_t height = 0;
    };

    using FrameCallback = std::function<void(const FrameData& frame)>;
    using AudioCallback = std::function<void(const AudioData& audio)>;

    virtual ~ICaptureSource() = default;

    // `fps`, `width` or `height` of 0 or less select the defaults. False while capturing
    // or when the capture cannot start.
    virtual bool Start(uint32_t windowId, int32_t fps, int32_t width, int32_t height,
                       FrameCallback frameCallback) = 0;
    virtual bool StartRegion(const CaptureRegion& region, int32_t fps, int32_t width,
                             int32_t height, FrameCallback frameCallback) = 0;
    // Takes effect at the next start.
    virtual void SetAudioCallback(AudioCallback audioCallback) = 0;
    virtual void Stop() = 0;
    virtual bool IsCapturing() const = 0;
};

// Never null; a new source is idle, has no callbacks and has opened nothing.
std::unique_ptr<ICaptureSource> CreateCaptureSource();
