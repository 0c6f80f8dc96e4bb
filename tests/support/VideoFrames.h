#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "media/IVideoEncoder.h"

// Copies of the frames an encoder delivered; safe to fill from any thread.
struct FrameSink {
    struct Frame {
        std::vector<uint8_t> bytes;
        int64_t timestampUs;
        bool keyframe;
    };

    EncodedFrameCallback Callback() {
        return [this](const EncodedFrame& f) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back({std::vector<uint8_t>(f.data, f.data + f.size), f.timestampUs, f.keyframe});
        };
    }
    std::vector<Frame> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(frames);
    }

    std::mutex mutex;
    std::vector<Frame> frames;
};

// A flat BGRA frame of one colour, with a small mark that moves with `index` so that
// successive frames differ.
inline std::vector<uint8_t> SolidFrame(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                       int index = 0) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = b;
        frame[i + 1] = g;
        frame[i + 2] = r;
        frame[i + 3] = 255;
    }
    const int mark = (index * 4) % width;
    for (int j = 0; j < height && j < 4; ++j) frame[(static_cast<size_t>(j) * width + mark) * 4] ^= 0xFF;
    return frame;
}
