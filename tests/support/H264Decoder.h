#pragma once

#include <wels/codec_api.h>

namespace testvideo {

// openh264's decoder for the length-prefixed (AVC) access units the encoders give out,
// released when it goes out of scope, so that an assertion returning early leaks nothing.
// Test with `if (!decoder)` before use.
class H264Decoder {
public:
    H264Decoder() {
        if (WelsCreateDecoder(&decoder) != 0) {
            decoder = nullptr;
            return;
        }
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        if (decoder->Initialize(&param) != 0) {
            WelsDestroyDecoder(decoder);
            decoder = nullptr;
        }
    }
    ~H264Decoder() {
        if (decoder == nullptr) return;
        decoder->Uninitialize();
        WelsDestroyDecoder(decoder);
    }
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    explicit operator bool() const { return decoder != nullptr; }
    ISVCDecoder* get() const { return decoder; }
    ISVCDecoder* operator->() const { return decoder; }

private:
    ISVCDecoder* decoder = nullptr;
};

}  // namespace testvideo
