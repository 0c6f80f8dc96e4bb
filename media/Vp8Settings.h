#pragma once

#include <cstdint>

#include <vpx/vpx_encoder.h>

// The VP8 encoder's libvpx settings, in one place so that anything calling libvpx directly
// beside the encoder (the encoder comparison benchmark) uses exactly the same ones.

// Fills a configuration that vpx_codec_enc_config_default has prepared.
void ApplyVp8Config(vpx_codec_enc_cfg_t& cfg, int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps);

// Sets the controls on a codec that vpx_codec_enc_init has set up.
void ApplyVp8Controls(vpx_codec_ctx_t* codec);
