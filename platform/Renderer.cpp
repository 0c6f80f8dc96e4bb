/*
 * Draws one window, or part of a display with its on-screen windows, into a caller's BGRA frame,
 * letterboxed and filled around with black. Window content comes from a draw callback, a stored
 * picture or a flat grey. It is drawn at one pixel per point into reusable scratch buffers, then
 * copied or bilinearly scaled into place.
 */
#include "platform/internal/Renderer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

namespace sc::internal {

namespace {

constexpr uint32_t kEmptyWindowColor = 0xFFE6E6E6;
constexpr uint32_t kWallpaperColor = 0xFF203048;
constexpr uint32_t kOutsideColor = 0xFF000000;

// Whole pixels, at least one, and few enough that a row's bytes still count in an int.
int Pixels(double points) {
    // A quarter of INT_MAX, so that sides x 4 bytes still fit in an int stride.
    constexpr int kMost = INT_MAX / 4;
    // A comparison with NaN is false, so NaN, zero, negative values and values up to 1 all give 1.
    if (!(points > 1)) return 1;  // NaN too
    return points < kMost ? int(std::lround(points)) : kMost;
}

// Where a picture of `width` x `height` goes in a `frameWidth` x `frameHeight` frame:
// scaled by min(frameWidth / width, frameHeight / height), sides rounded to the nearest
// pixel, centred with the odd pixel of the bars on the right and at the bottom.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
};
// For example, a 1000 x 500 window in a 1280 x 720 frame has scale min(1.28, 1.44) = 1.28, giving
// 1280 x 640 at x 0, y 40.
Placement Fit(double width, double height, int frameWidth, int frameHeight) {
    const double scale = std::min(frameWidth / width, frameHeight / height);
    Placement p;
    p.width = std::clamp(int(std::lround(width * scale)), 1, frameWidth);
    p.height = std::clamp(int(std::lround(height * scale)), 1, frameHeight);
    // Integer division puts the odd pixel of a bar after the picture.
    p.x = (frameWidth - p.width) / 2;
    p.y = (frameHeight - p.height) / 2;
    return p;
}

// Draws the content at the window's size (points are pixels here).
void RenderContent(const desktop::WindowContent& content, uint8_t* out, int stride, int width, int height,
                   int64_t timeUs) {
    // A draw callback takes priority over a stored picture.
    if (content.draw && *content.draw) {
        (*content.draw)(out, stride, width, height, timeUs);
        return;
    }
    // The picture is used only when its buffer holds stride x height bytes; otherwise the window
    // is drawn flat grey.
    const desktop::Picture* picture = content.picture.get();
    if (picture != nullptr && picture->width > 0 && picture->height > 0 &&
        picture->pixels.size() >= size_t(picture->stride) * size_t(picture->height)) {
        // At equal size a plain copy is enough; any other size is scaled bilinearly.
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

uint8_t* At(uint8_t* frame, int stride, int x, int y) {
    return frame + size_t(y) * size_t(stride) + size_t(x) * 4;
}

}  // namespace

bool RenderWindow(cg::WindowID id, uint8_t* frame, int stride, int width, int height, int64_t timeUs,
                  Scratch& scratch) {
    const auto window = desktop::internal::FindWindow(id);
    if (!window) return false;
    const int w = Pixels(window->spec.bounds.size.width);
    const int h = Pixels(window->spec.bounds.size.height);
    const Placement p = Fit(w, h, width, height);
    // Black is painted only where the picture leaves bars, so a frame the picture fills is never
    // painted twice.
    if (p.width != width || p.height != height) libyuv::ARGBRect(frame, stride, 0, 0, width, height, kOutsideColor);
    uint8_t* target = At(frame, stride, p.x, p.y);
    // At 1:1 the content draws straight into the frame at the frame's stride, so no scratch buffer
    // is needed.
    if (w == p.width && h == p.height) {
        RenderContent(window->spec.content, target, stride, w, h, timeUs);
        return true;
    }
    // Otherwise the content is drawn tightly packed into scratch.window and then scaled into the
    // placement.
    uint8_t* own = Sized(scratch.window, w, h);
    RenderContent(window->spec.content, own, w * 4, w, h, timeUs);
    libyuv::ARGBScale(own, w * 4, w, h, target, stride, p.width, p.height, libyuv::kFilterBilinear);
    return true;
}

void RenderDisplay(const desktop::internal::DisplayState& display, cg::Rect source,
                   const std::vector<cg::WindowID>& excluded, cg::Rect destination, uint8_t* frame,
                   int stride, int width, int height, int64_t timeUs, Scratch& scratch) {
    const cg::Size screen = display.frame.size;
    // An empty source, or one with NaN sides, means the whole display.
    if (!(source.size.width > 0 && source.size.height > 0)) source = cg::RectMake(0, 0, screen.width, screen.height);
    // Non-finite coordinates would make the pixel maths below meaningless, so the frame is left
    // all black.
    if (!std::isfinite(source.origin.x) || !std::isfinite(source.origin.y) || !std::isfinite(source.size.width) ||
        !std::isfinite(source.size.height)) {
        libyuv::ARGBRect(frame, stride, 0, 0, width, height, kOutsideColor);
        return;
    }
    if (!(destination.size.width > 0 && destination.size.height > 0)) destination = cg::RectMake(0, 0, width, height);
    // The destination's origin is kept inside the frame and its sides are cut at the frame's
    // edges, so dw and dh are never more than the frame leaves.
    const int dx = int(std::clamp(std::round(destination.origin.x), 0.0, double(width - 1)));
    const int dy = int(std::clamp(std::round(destination.origin.y), 0.0, double(height - 1)));
    const int dw = std::min(Pixels(destination.size.width), width - dx);
    const int dh = std::min(Pixels(destination.size.height), height - dy);

    // The whole source keeps its place in the frame; only the part the display shows is
    // drawn, so that the canvas is never larger than the display however large the source.
    Placement p = Fit(source.size.width, source.size.height, dw, dh);
    // The placement is relative to the destination, so it is shifted to the frame's coordinates.
    p.x += dx;
    p.y += dy;
    // The source cut to the display. Parts of the source off the display stay black but still take
    // their share of the picture.
    const double left = std::max(source.origin.x, 0.0);
    const double top = std::max(source.origin.y, 0.0);
    const double right = std::min(source.origin.x + source.size.width, screen.width);
    const double bottom = std::min(source.origin.y + source.size.height, screen.height);
    const double kx = p.width / source.size.width, ky = p.height / source.size.height;
    // The shown part's place in the frame, in whole pixels within the picture.
    const auto column = [&](double x) {
        // For example, a 1920 x 1080 display with source x -960 and width 1920 in a 1920 x 1080
        // frame has kx 1, so column(0) = 960 and column(960) = 1920; the left half stays black.
        return int(std::clamp(std::round(p.x + (x - source.origin.x) * kx), double(p.x), double(p.x + p.width)));
    };
    const auto row = [&](double y) {
        return int(std::clamp(std::round(p.y + (y - source.origin.y) * ky), double(p.y), double(p.y + p.height)));
    };
    // When the source misses the display entirely, tw and th are 0 and the frame is only painted
    // black.
    const bool shown = left < right && top < bottom;
    const int tx = shown ? column(left) : 0, ty = shown ? row(top) : 0;
    const int tw = shown ? column(right) - tx : 0, th = shown ? row(bottom) - ty : 0;
    if (tx != 0 || ty != 0 || tw != width || th != height)
        libyuv::ARGBRect(frame, stride, 0, 0, width, height, kOutsideColor);
    if (tw <= 0 || th <= 0) return;

    // The shown part of the display at one pixel per point, back to front.
    const int sx = int(std::lround(left)), sy = int(std::lround(top));
    // At least one pixel a side, so the canvas is never empty even when the rounded edges meet.
    const int sw = std::max(1, int(std::lround(right)) - sx);
    const int sh = std::max(1, int(std::lround(bottom)) - sy);
    uint8_t* canvas = Sized(scratch.canvas, sw, sh);
    libyuv::ARGBRect(canvas, sw * 4, 0, 0, sw, sh, kWallpaperColor);
    // Iterated from the last window to the first, so the snapshot's first window is copied last
    // and ends up on top.
    const auto windows = desktop::internal::SnapshotWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const auto& spec = it->spec;
        if (!spec.onScreen || std::count(excluded.begin(), excluded.end(), it->id) > 0) continue;
        // The window's origin relative to the display and then to the canvas, rounded to whole
        // pixels.
        const double bx = std::round(spec.bounds.origin.x - display.frame.origin.x) - sx;
        const double by = std::round(spec.bounds.origin.y - display.frame.origin.y) - sy;
        const int bw = Pixels(spec.bounds.size.width);
        const int bh = Pixels(spec.bounds.size.height);
        // Only the part of the window inside the canvas is copied, and a window wholly outside is
        // skipped before it is rendered.
        const double x0 = std::max(bx, 0.0), y0 = std::max(by, 0.0);
        const double x1 = std::min(bx + bw, double(sw)), y1 = std::min(by + bh, double(sh));
        if (!(x0 < x1 && y0 < y1)) continue;
        // scratch.window is resized for each window in turn, so one buffer serves them all.
        uint8_t* own = Sized(scratch.window, bw, bh);
        RenderContent(spec.content, own, bw * 4, bw, bh, timeUs);
        libyuv::ARGBCopy(At(own, bw * 4, int(x0 - bx), int(y0 - by)), bw * 4, At(canvas, sw * 4, int(x0), int(y0)),
                         sw * 4, int(x1 - x0), int(y1 - y0));
    }

    // The canvas is copied when its size matches the frame's region and scaled bilinearly
    // otherwise.
    uint8_t* target = At(frame, stride, tx, ty);
    if (tw == sw && th == sh)
        libyuv::ARGBCopy(canvas, sw * 4, target, stride, tw, th);
    else
        libyuv::ARGBScale(canvas, sw * 4, sw, sh, target, stride, tw, th, libyuv::kFilterBilinear);
}

}  // namespace sc::internal
