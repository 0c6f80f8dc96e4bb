#pragma once

#include <cstdint>
#include <string>

namespace demo {

// A BGRA picture being drawn into, rows `stride` bytes apart; colours are 0xAARRGGBB.
// Everything drawn is clipped to the picture.
struct Canvas {
    uint8_t* pixels = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;

    void Fill(int x, int y, int w, int h, uint32_t argb) const;
    void FillAll(uint32_t argb) const { Fill(0, 0, width, height, argb); }
    // A vertical blend from `top` to `bottom` over the rows y .. y + h.
    void Gradient(int x, int y, int w, int h, uint32_t top, uint32_t bottom) const;
    void Frame(int x, int y, int w, int h, int thickness, uint32_t argb) const;
    void Disc(int cx, int cy, int radius, uint32_t argb) const;
    // Text in a 5 x 7 pixel font, each font pixel `scale` pixels wide; lower case is drawn
    // as upper case and characters outside the font as "?". Returns the width drawn.
    int Text(int x, int y, const std::string& text, int scale, uint32_t argb) const;
    static int TextWidth(const std::string& text, int scale) { return static_cast<int>(text.size()) * 6 * scale; }
    static int LineHeight(int scale) { return 9 * scale; }
    // A part of this picture seen through a window onto it: drawing stays inside.
    Canvas Sub(int x, int y, int w, int h) const;
};

uint32_t Blend(uint32_t from, uint32_t to, int num, int den);

}  // namespace demo
