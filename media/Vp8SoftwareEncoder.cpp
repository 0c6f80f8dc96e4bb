#include "media/Vp8SoftwareEncoder.h"

#include <utility>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "log/Log.h"
#include "media/BgraToI420.h"
#include "media/Vp8Settings.h"

std::unique_ptr<IVideoEncoder> CreateVp8Encoder() {
    return std::make_unique<Vp8SoftwareEncoder>();
}

void SetVp8EncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback) {
    auto* vp8 = dynamic_cast<Vp8SoftwareEncoder*>(encoder);
    if (vp8 == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(vp8->callbackMutex);
        std::swap(vp8->callback, callback);
    }
    // The replaced callback is released here, outside the lock.
}

Vp8SoftwareEncoder::Vp8SoftwareEncoder() : codecContext(std::make_unique<vpx_codec_ctx_t>()) {}

Vp8SoftwareEncoder::~Vp8SoftwareEncoder() {
    Shutdown();
}

bool Vp8SoftwareEncoder::Init(int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) {
    if (initialized.load()) return true;

    vpx_codec_enc_cfg_t cfg;
    vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    if (err != VPX_CODEC_OK) {
        qvrlog::Print("[QVR-VP8] Config default failed: %s\n", vpx_codec_err_to_string(err));
        return false;
    }
    ApplyVp8Config(cfg, width, height, fps, bitrateKbps);

    err = vpx_codec_enc_init(codecContext.get(), vpx_codec_vp8_cx(), &cfg, 0);
    if (err != VPX_CODEC_OK) {
        // A failed initialisation has already released what it allocated.
        qvrlog::Print("[QVR-VP8] Encoder init failed: %s\n", vpx_codec_err_to_string(err));
        return false;
    }
    ApplyVp8Controls(codecContext.get());

    initialized.store(true);
    qvrlog::Print("[QVR-VP8] VP8 software encoder initialized %dx%d@%dfps %dkbps\n", width, height, fps, bitrateKbps);
    return true;
}

bool Vp8SoftwareEncoder::Encode(const uint8_t* data, int32_t stride, int32_t width,
                                int32_t height, int64_t timestampUs, bool forceKeyframe) {
    if (!initialized.load()) return false;

    vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned int>(width),
                                       static_cast<unsigned int>(height), 16);
    if (image == nullptr) return false;
    image->range = VPX_CR_STUDIO_RANGE;
    BgraToI420(data, stride, width, height, image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
               image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U], image->planes[VPX_PLANE_V],
               image->stride[VPX_PLANE_V]);
    vpx_codec_err_t err = vpx_codec_encode(codecContext.get(), image, timestampUs, 1,
                                           forceKeyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    vpx_img_free(image);
    if (err != VPX_CODEC_OK) {
        qvrlog::Print("[QVR-VP8] Encode error: %s\n", vpx_codec_err_to_string(err));
        return false;
    }

    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(codecContext.get(), &iter)) {
        if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        EncodedFrameCallback deliver;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            deliver = callback;
        }
        if (!deliver) continue;
        EncodedFrame frame;
        frame.data = static_cast<const uint8_t*>(packet->data.frame.buf);
        frame.size = static_cast<int32_t>(packet->data.frame.sz);
        frame.timestampUs = timestampUs;
        frame.keyframe = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
        deliver(frame);
    }
    return true;
}

void Vp8SoftwareEncoder::Shutdown() {
    if (initialized.exchange(false)) vpx_codec_destroy(codecContext.get());
}
