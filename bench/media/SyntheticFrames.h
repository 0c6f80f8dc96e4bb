#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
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

// An editor window as a screen shows it: a title bar, a side panel and a page of text
// that scrolls smoothly, a line being typed at the bottom of the view and a pointer
// moving across. Most of each frame repeats the previous one, shifted or unchanged, as
// on a real desktop; text gives the sharp edges that video content lacks.
inline std::vector<uint8_t> MakeScreenFrame(int width, int height, int index) {
    constexpr int kGlyphW = 9, kGlyphH = 18, kTitle = 28;
    const int panel = width / 6;
    const int columns = (width - panel - 16) / kGlyphW;
    const int scroll = index * 3;  // pixels of page scrolled so far

    // A glyph's pixel: one of 61 shapes made from a hash of its code, drawn in a 7 x 11
    // box with a space before and below it.
    auto ink = [](uint32_t code, int gx, int gy) {
        if (code % 61 == 0 || gx < 1 || gx > 7 || gy < 4 || gy > 14) return false;
        uint32_t h = code * 2654435761u ^ static_cast<uint32_t>(gx * 73 + gy * 151);
        h ^= h >> 13;
        const bool stem = gx == 1 + static_cast<int>(code % 5);
        const bool bar = gy == 4 + static_cast<int>(code % 9);
        return stem || bar || (h & 7) == 0;
    };
    // The characters of a line; the last visible line is being typed, two characters a frame.
    auto lineLength = [&](int line) {
        const int lastLine = (scroll + height - kTitle) / kGlyphH - 1;
        if (line == lastLine) return std::min(columns, (index * 2) % (columns + 1));
        return static_cast<int>((static_cast<uint32_t>(line) * 2246822519u >> 7) % static_cast<uint32_t>(columns));
    };

    const int pointerX = width / 2 + static_cast<int>((index * 37) % (width / 2)) - width / 4;
    const int pointerY = height / 2 + static_cast<int>((index * 23) % (height / 2)) - height / 4;

    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const int pageY = y - kTitle + scroll;
        const int line = pageY / kGlyphH, gy = pageY % kGlyphH;
        const int length = y >= kTitle ? lineLength(line) : 0;
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            uint8_t b = 250, g = 250, r = 250;
            if (y < kTitle) {
                b = 70, g = 60, r = 55;
            } else if (x < panel) {
                b = g = r = 232;
                if ((pageY / 24) % 7 == 2) b = 240, g = 210, r = 190;  // a selected row
            } else {
                const int column = (x - panel - 8) / kGlyphW, gx = (x - panel - 8) % kGlyphW;
                if (x >= panel + 8 && column < length &&
                    ink(static_cast<uint32_t>(line * 131 + column), gx, gy))
                    b = 40, g = 35, r = 30;
            }
            // An arrow pointer: a filled triangle with a dark edge.
            const int dx = x - pointerX, dy = y - pointerY;
            if (dx >= 0 && dy >= 0 && dy < 20 && dx <= dy / 2 + 1) {
                const bool edge = dx == 0 || dx == dy / 2 + 1 || dy == 19;
                b = g = r = edge ? 0 : 255;
            }
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
    return frame;
}

// Distinct frames per content kind; the encoder benchmarks show them in a loop, frame n
// being frames[n % kFrameCycle].
constexpr int kFrameCycle = 16;

// One cycle of "screen" or of "synthetic" content.
inline std::vector<std::vector<uint8_t>> MakeFrameCycle(const std::string& content, int width, int height) {
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kFrameCycle; ++i)
        frames.push_back(content == "screen" ? MakeScreenFrame(width, height, i)
                                             : MakeSyntheticFrame(width, height, i));
    return frames;
}
