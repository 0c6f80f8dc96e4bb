#include "media/Vp8Settings.h"

#include <algorithm>
#include <climits>

#include <vpx/vp8cx.h>

namespace {

// The key-frame distance in frames, computed wide so that no frame rate overflows it and
// clamped to what the codec keeps (an int).
unsigned int KeyFrameDistance(int32_t fps) {
    int64_t frames = static_cast<int64_t>(fps) * 10;
    return static_cast<unsigned int>(std::clamp<int64_t>(frames, 0, INT_MAX));
}

}  // namespace

void ApplyVp8Config(vpx_codec_enc_cfg_t& cfg, int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) {
    cfg.g_threads = 4;
    cfg.g_w = static_cast<unsigned int>(width);
    cfg.g_h = static_cast<unsigned int>(height);
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 1000000;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_VBR;
    cfg.rc_target_bitrate = static_cast<unsigned int>(bitrateKbps);
    cfg.rc_min_quantizer = 2;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 95;
    cfg.rc_overshoot_pct = 15;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = KeyFrameDistance(fps);
}

void ApplyVp8Controls(vpx_codec_ctx_t* codec) {
    vpx_codec_control(codec, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(codec, VP8E_SET_STATIC_THRESHOLD, 300);
    vpx_codec_control(codec, VP8E_SET_SHARPNESS, 0);
    vpx_codec_control(codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
}
