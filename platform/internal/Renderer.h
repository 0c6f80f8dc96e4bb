#pragma once

#include <cstdint>
#include <vector>

#include "platform/Geometry.h"
#include "platform/internal/DesktopModel.h"

// Draws what screen capture sees into BGRA frames.
namespace sc::internal {

// Buffers kept from frame to frame by one stream.
struct Scratch {
    std::vector<uint8_t> window;
    std::vector<uint8_t> canvas;
};

// The window alone, scaled to fit the frame with its aspect ratio kept. False when the
// window is gone.
bool RenderWindow(cg::WindowID id, uint8_t* frame, int stride, int width, int height, int64_t timeUs,
                  Scratch& scratch);

// `source` of the display (its own points; empty: all of it) as it shows, without the
// excluded windows, scaled to fit `destination` of the frame (empty: all of it) with its
// aspect ratio kept; what lies off the display is black.
void RenderDisplay(const desktop::internal::DisplayState& display, cg::Rect source,
                   const std::vector<cg::WindowID>& excluded, cg::Rect destination, uint8_t* frame,
                   int stride, int width, int height, int64_t timeUs, Scratch& scratch);

}  // namespace sc::internal
