#pragma once

#include <cstdint>
#include <vector>

// Screen-like BGRA content: a gradient background, a box that moves a few pixels per frame
// and some fine texture, so that an encoder sees motion as well as static areas.
inline std::vector<uint8_t> MakeSyntheticFrame(int width, int height, int index) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    const int boxX = (index * 7) % (width / 2), boxY = (index * 3) % (height / 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            bool inBox = x >= boxX && x < boxX + width / 4 && y >= boxY && y < boxY + height / 4;
            uint8_t texture = static_cast<uint8_t>(((x * 13) ^ (y * 7)) & 15);
            p[0] = inBox ? 40 : static_cast<uint8_t>(x * 255 / width);
            p[1] = inBox ? 200 : static_cast<uint8_t>(y * 255 / height + texture);
            p[2] = inBox ? 90 : static_cast<uint8_t>(((x + y) & 255) / 2 + texture);
            p[3] = 255;
        }
    }
    return frame;
}
