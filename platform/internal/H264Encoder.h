#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace vt::internal {

// One openh264 encoder fed with I420 pictures made from BGRA by ToI420: real-time,
// constrained baseline, one reference frame, no frame skipping; large pictures in slices
// encoded on openh264's own threads. openh264 encodes nothing narrower or lower than one
// macroblock, so such pictures are padded to 16 by repeating their last column or row,
// and the sequence parameter set crops the padding off again.
class H264Encoder {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        int bitRate = 0;           // bits per second
        int keyFrameInterval = 0;  // frames; 0: only the first and the forced ones
        float frameRate = 30;
    };

    struct Frame {
        bool idr = false;
        bool skipped = false;
        std::vector<std::vector<uint8_t>> parameterSets;  // sequence then picture, on IDR frames
        std::vector<uint8_t> nalUnits;                    // each behind a 4-byte big-endian length
    };

    H264Encoder() = default;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    ~H264Encoder();

    // Bytes of an I420 picture of the given size: full-size luma, then U and V of
    // ceil(width / 2) x ceil(height / 2), each plane's rows packed.
    static size_t I420Size(int width, int height);
    // BGRA rows `stride` bytes apart into an I420 picture of I420Size bytes.
    static bool ToI420(const uint8_t* bgra, int stride, int width, int height, uint8_t* i420);

    bool Open(const Settings& settings);
    // An I420 picture of the opened size.
    bool Encode(const uint8_t* i420, bool forceKeyFrame, int64_t timeMs, Frame& out);

private:
    const uint8_t* Padded(const uint8_t* i420);

    ISVCEncoder* encoder = nullptr;
    Settings settings;
    int codedWidth = 0;  // what openh264 encodes: the size, at least 16 x 16
    int codedHeight = 0;
    std::vector<uint8_t> padding;  // the padded picture, when the size is below 16 x 16
};

}  // namespace vt::internal
