#pragma once

#include <atomic>
#include <mutex>

#include "media/IVideoEncoder.h"
#include "platform/VideoEncoding.h"

// H.264 on the platform's video encoding service. Each compressed sample comes back on the
// session's own thread and leaves as one Annex-B access unit, parameter sets first on key
// frames.
class MacVideoEncoder final : public IVideoEncoder {
public:
    MacVideoEncoder() = default;
    ~MacVideoEncoder() override;
    MacVideoEncoder(const MacVideoEncoder&) = delete;
    MacVideoEncoder& operator=(const MacVideoEncoder&) = delete;

    bool Init(int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) override;
    bool Encode(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                int64_t timestampUs, bool forceKeyframe) override;
    void Flush() override;
    void Shutdown() override;
    bool IsInitialized() const override { return initialized.load(); }

    // The session's output function; `refCon` is the encoder. Runs on the session's thread.
    static void OutputCallback(void* refCon, void* sourceFrameRefCon, cf::Status status,
                               vt::EncodeInfoFlags infoFlags, cm::SampleBufferRef sample);

private:
    friend void SetVideoEncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback);

    // A pixel buffer over the caller's frame, or a copy of it when its rows are not top-down
    // and apart by at least their width; null on failure.
    cv::PixelBufferRef LendOrCopy(const uint8_t* data, int32_t stride, int32_t width, int32_t height);
    // The release function of the pixel buffers that wrap the caller's frames.
    static void FrameReleased(void* refCon, const void* baseAddress);

    vt::CompressionSessionRef session = nullptr;  // caller's thread; the one reference we hold
    std::atomic<bool> initialized{false};
    std::atomic<int> framesLent{0};  // caller's frames the service may still read
    std::atomic<int64_t> outputCount{0};  // access units delivered since creation
    std::mutex callbackMutex;
    EncodedFrameCallback callback;  // under callbackMutex
};
