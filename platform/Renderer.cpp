#include "platform/internal/Renderer.h"

#include <algorithm>
#include <cmath>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

namespace sc::internal {

namespace {

constexpr uint32_t kEmptyWindowColor = 0xFFE6E6E6;
constexpr uint32_t kWallpaperColor = 0xFF203048;
constexpr uint32_t kOutsideColor = 0xFF000000;

int Pixels(double points) {
    return std::max(1, int(std::lround(points)));
}

// Draws the content at the window's size (points are pixels here).
void RenderContent(const desktop::WindowContent& content, uint8_t* out, int stride, int width, int height,
                   int64_t timeUs) {
    if (content.draw && *content.draw) {
        (*content.draw)(out, stride, width, height, timeUs);
        return;
    }
    const desktop::Picture* picture = content.picture.get();
    if (picture != nullptr && picture->width > 0 && picture->height > 0 &&
        picture->pixels.size() >= size_t(picture->stride) * size_t(picture->height)) {
        if (picture->width == width && picture->height == height)
            libyuv::ARGBCopy(picture->pixels.data(), picture->stride, out, stride, width, height);
        else
            libyuv::ARGBScale(picture->pixels.data(), picture->stride, picture->width, picture->height, out,
                              stride, width, height, libyuv::kFilterBilinear);
        return;
    }
    libyuv::ARGBRect(out, stride, 0, 0, width, height, kEmptyWindowColor);
}

uint8_t* Sized(std::vector<uint8_t>& buffer, int width, int height) {
    buffer.resize(size_t(width) * size_t(height) * 4);
    return buffer.data();
}

}  // namespace

bool RenderWindow(cg::WindowID id, uint8_t* frame, int stride, int width, int height, int64_t timeUs,
                  Scratch& scratch) {
    const auto window = desktop::internal::FindWindow(id);
    if (!window) return false;
    const int w = Pixels(window->spec.bounds.size.width);
    const int h = Pixels(window->spec.bounds.size.height);
    if (w == width && h == height) {
        RenderContent(window->spec.content, frame, stride, width, height, timeUs);
        return true;
    }
    uint8_t* own = Sized(scratch.window, w, h);
    RenderContent(window->spec.content, own, w * 4, w, h, timeUs);
    libyuv::ARGBScale(own, w * 4, w, h, frame, stride, width, height, libyuv::kFilterBilinear);
    return true;
}

void RenderDisplay(const desktop::internal::DisplayState& display, cg::Rect source,
                   const std::vector<cg::WindowID>& excluded, cg::Rect destination, uint8_t* frame,
                   int stride, int width, int height, int64_t timeUs, Scratch& scratch) {
    if (source.size.width <= 0 || source.size.height <= 0)
        source = cg::RectMake(0, 0, display.frame.size.width, display.frame.size.height);
    const int sx = int(std::lround(source.origin.x));
    const int sy = int(std::lround(source.origin.y));
    const int sw = Pixels(source.size.width);
    const int sh = Pixels(source.size.height);

    // The source part of the display at one pixel per point, back to front.
    uint8_t* canvas = Sized(scratch.canvas, sw, sh);
    libyuv::ARGBRect(canvas, sw * 4, 0, 0, sw, sh, kWallpaperColor);
    const auto windows = desktop::internal::SnapshotWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto& spec = it->spec;
        if (!spec.onScreen || std::count(excluded.begin(), excluded.end(), it->id) > 0) continue;
        const int bx = int(std::lround(spec.bounds.origin.x - display.frame.origin.x)) - sx;
        const int by = int(std::lround(spec.bounds.origin.y - display.frame.origin.y)) - sy;
        const int bw = Pixels(spec.bounds.size.width);
        const int bh = Pixels(spec.bounds.size.height);
        const int x0 = std::max(bx, 0), y0 = std::max(by, 0);
        const int x1 = std::min(bx + bw, sw), y1 = std::min(by + bh, sh);
        if (x0 >= x1 || y0 >= y1) continue;
        uint8_t* own = Sized(scratch.window, bw, bh);
        RenderContent(spec.content, own, bw * 4, bw, bh, timeUs);
        libyuv::ARGBCopy(own + size_t(y0 - by) * bw * 4 + size_t(x0 - bx) * 4, bw * 4,
                         canvas + size_t(y0) * sw * 4 + size_t(x0) * 4, sw * 4, x1 - x0, y1 - y0);
    }

    if (destination.size.width <= 0 || destination.size.height <= 0)
        destination = cg::RectMake(0, 0, width, height);
    const int dx = std::clamp(int(std::lround(destination.origin.x)), 0, width - 1);
    const int dy = std::clamp(int(std::lround(destination.origin.y)), 0, height - 1);
    const int dw = std::min(Pixels(destination.size.width), width - dx);
    const int dh = std::min(Pixels(destination.size.height), height - dy);
    if (dx != 0 || dy != 0 || dw != width || dh != height)
        libyuv::ARGBRect(frame, stride, 0, 0, width, height, kOutsideColor);
    uint8_t* target = frame + size_t(dy) * size_t(stride) + size_t(dx) * 4;
    if (dw == sw && dh == sh)
        libyuv::ARGBCopy(canvas, sw * 4, target, stride, dw, dh);
    else
        libyuv::ARGBScale(canvas, sw * 4, sw, sh, target, stride, dw, dh, libyuv::kFilterBilinear);
}

}  // namespace sc::internal
