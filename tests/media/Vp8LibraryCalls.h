#pragma once

#include <utility>
#include <vector>

#include <vpx/vpx_encoder.h>

// What the VP8 encoder asked of libvpx through its controls. The test executable is
// linked with --wrap=vpx_codec_control_, so every control call passes through here on
// its way to the library; libvpx has no way to read a control back.
struct Vp8ControlCall {
    const vpx_codec_ctx_t* context;
    int id;
    int value;
    // The configuration the library held at that moment: it keeps its own copy of the one
    // given to vpx_codec_enc_init and points the context at it.
    vpx_codec_enc_cfg_t config;
};

// The calls since the last take, oldest first.
std::vector<Vp8ControlCall> TakeVp8ControlCalls();
