#pragma once

#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace vt::internal {

// One openh264 encoder fed with BGRA pictures: real-time, constrained baseline, one
// slice, one reference frame, no frame skipping.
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

    bool Open(const Settings& settings);
    bool Encode(const uint8_t* bgra, int stride, bool forceKeyFrame, int64_t timeMs, Frame& out);

private:
    ISVCEncoder* encoder_ = nullptr;
    Settings settings_;
    std::vector<uint8_t> i420_;
};

}  // namespace vt::internal
