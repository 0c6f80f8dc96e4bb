#pragma once

#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "tools/qvr-demo/EditorViews.h"

namespace demo {

// One view in a frame the host renders, its place as fractions of the frame.
struct Pane {
    std::string viewType;
    double x = 0, y = 0, w = 1, h = 1;
};

// The panes of a composite request's "views"; without any, every view side by side.
std::vector<Pane> ParseLayout(const std::string& body);

// What a message of the page does to the views of a frame of `width` x `height` pixels
// laid out in `panes`: a click leaves a marker and takes the keys to its view, the wheel
// scrolls, keys type into `keyFocus`. Positions are clamped to the frame. Returns the
// line for the log, or empty.
std::string ApplyFrameInput(EditorViews& views, const std::vector<Pane>& panes, int width, int height,
                            std::string& keyFocus, const std::string& message);

// What a mouse or wheel event posted at `local` in `view` (of `size`, both as
// EditorDesktop::ViewAt finds them) does to the views. Returns the line for the log, or
// empty.
std::string ApplyWindowInput(EditorViews& views, const std::string& view, cg::Point local, cg::Size size,
                             const desktop::PostedEvent& event, std::string& keyFocus);

}  // namespace demo
