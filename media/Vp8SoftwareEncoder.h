#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "media/IVideoEncoder.h"

// libvpx's codec context, kept out of this header so that its includers do not see libvpx.
struct vpx_codec_ctx;

// VP8 in software on libvpx: real time, no look-ahead, so each frame's output is handed to
// the callback inside the Encode call that submitted it, on the caller's thread.
class Vp8SoftwareEncoder final : public IVideoEncoder {
public:
    Vp8SoftwareEncoder();
    ~Vp8SoftwareEncoder() override;
    Vp8SoftwareEncoder(const Vp8SoftwareEncoder&) = delete;
    Vp8SoftwareEncoder& operator=(const Vp8SoftwareEncoder&) = delete;

    bool Init(int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) override;
    bool Encode(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                int64_t timestampUs, bool forceKeyframe) override;
    void Flush() override {}
    void Shutdown() override;
    bool IsInitialized() const override { return initialized.load(); }
    int32_t GetCodecType() const override { return 1; }

private:
    friend void SetVp8EncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback);

    std::unique_ptr<vpx_codec_ctx> codecContext;  // caller's thread; valid while initialized
    std::atomic<bool> initialized{false};         // whoever clears it destroys codecContext
    std::mutex callbackMutex;
    EncodedFrameCallback callback;  // under callbackMutex
};
