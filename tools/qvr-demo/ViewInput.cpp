/*
 * Turns page layouts and input into calls on EditorViews. ParseLayout reads a composite request
 * into panes given as fractions of the frame. ApplyFrameInput maps a page event in frame pixels to
 * the pane under it, and ApplyWindowInput maps a desktop event in window coordinates onto a view.
 * Both move the shared key focus on a mouse down and return a log line, which is empty when there
 * is nothing to log.
 */
#include "tools/qvr-demo/ViewInput.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "tools/qvr-demo/JsonScan.h"

namespace demo {

namespace {

__attribute__((format(printf, 1, 2))) std::string Line(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Text longer than 511 characters is cut off by vsnprintf.
    return text;
}

// A place as a fraction of its whole, within it; what is not a number is 0.
double Unit(double fraction) {
    // NaN fails the comparison and so becomes 0; 1.7 becomes 1.
    return fraction > 0 ? std::min(fraction, 1.0) : 0.0;
}

// Truncated toward zero, as the library reads its integers, within what an int holds.
int JsonInt(const std::string& json, const std::string& key) {
    // A value of 2.9 becomes 2, -2.9 becomes -2 and 1e20 becomes INT_MAX.
    return static_cast<int>(std::clamp(JsonNumber(json, key, 0), double(INT_MIN), double(INT_MAX)));
}

const char* MouseName(cg::EventType type) {
    switch (type) {
        case cg::EventType::LeftMouseDown:
            return "left mouse down";
        case cg::EventType::LeftMouseUp:
            return "left mouse up";
        case cg::EventType::RightMouseDown:
            return "right mouse down";
        case cg::EventType::RightMouseUp:
            return "right mouse up";
        default:
            // A null name tells the caller to ignore the event.
            return nullptr;
    }
}

}  // namespace

std::vector<Pane> ParseLayout(const std::string& body) {
    std::vector<Pane> panes;
    const size_t list = body.find("\"views\":");
    // Each brace after "views": starts one item, which ends at its first closing brace; scanning
    // goes on after that brace.
    for (size_t at = list == std::string::npos ? list : body.find('{', list); at != std::string::npos;
         at = body.find('{', at + 1)) {
        const size_t end = body.find('}', at);
        if (end == std::string::npos) break;
        const std::string item = body.substr(at, end - at + 1);
        Pane p;
        p.viewType = JsonText(item, "windowType");
        p.x = std::clamp(JsonNumber(item, "x", 0), 0.0, 1.0);
        p.y = std::clamp(JsonNumber(item, "y", 0), 0.0, 1.0);
        // Each pane is trimmed to fit inside the frame: with x at 0.75 and w at 0.5, w becomes
        // 0.25. Items without a type or with no area are dropped.
        p.w = std::clamp(JsonNumber(item, "w", 1), 0.0, 1.0 - p.x);
        p.h = std::clamp(JsonNumber(item, "h", 1), 0.0, 1.0 - p.y);
        if (!p.viewType.empty() && p.w > 0 && p.h > 0) panes.push_back(p);
        at = end;
    }
    if (panes.empty()) {
        // Without a layout: every view side by side.
        const auto& types = EditorViews::ViewTypes();
        for (size_t i = 0; i < types.size(); ++i)
            panes.push_back({types[i], static_cast<double>(i) / types.size(), 0, 1.0 / types.size(), 1});
    }
    return panes;
}

std::string ApplyFrameInput(EditorViews& views, const std::vector<Pane>& panes, int width, int height,
                            std::string& keyFocus, const std::string& message) {
    if (panes.empty()) return {};
    const std::string type = JsonText(message, "type");
    // Positions are in the frame's pixels; find the pane under them.
    const double fx = Unit(JsonNumber(message, "x", 0) / std::max(1, width));
    const double fy = Unit(JsonNumber(message, "y", 0) / std::max(1, height));
    const Pane* pane = &panes.front();
    for (const Pane& p : panes)
        if (fx >= p.x && fx < p.x + p.w && fy >= p.y && fy < p.y + p.h) pane = &p;
    // As an example, x 960 in a 1280-wide frame gives fx 0.75; in a pane starting at 0.5 with
    // width 0.5, that is px 0.5.
    const double px = Unit((fx - pane->x) / pane->w), py = Unit((fy - pane->y) / pane->h);
    if (type == "mousedown") {
        const int button = JsonInt(message, "button");
        views.Click(pane->viewType, px, py, button == 2);
        keyFocus = pane->viewType;
        return Line("offscreen %s: %s mouse down at (%.0f, %.0f)", pane->viewType.c_str(),
                    button == 2 ? "right" : "left", fx * width, fy * height);
    }
    if (type == "wheel") {
        views.Scroll(pane->viewType, JsonNumber(message, "deltaY", 0));
    } else if (type == "keydown") {
        // The key code is kept to its low 16 bits, and the key goes to the focused view rather
        // than to the pane under the pointer.
        const int key = JsonInt(message, "keyCode") & 0xFFFF;
        views.Key(keyFocus, key);
        return Line("offscreen %s: key down 0x%02x", keyFocus.c_str(), key);
    }
    return {};
}

std::string ApplyWindowInput(EditorViews& views, const std::string& view, cg::Point local, cg::Size size,
                             const desktop::PostedEvent& event, std::string& keyFocus) {
    if (event.type == cg::EventType::ScrollWheel) {
        // The posted distance is the page's deltaY negated; INT_MIN has no int negation.
        views.Scroll(view, -static_cast<double>(event.wheelDelta));
        return {};
    }
    const char* name = MouseName(event.type);
    if (name == nullptr) return {};
    if (event.type == cg::EventType::LeftMouseDown || event.type == cg::EventType::RightMouseDown) {
        // Using at least 1.0 keeps a zero-sized view from dividing by zero. Mouse-ups are logged
        // but leave no marker.
        views.Click(view, Unit(local.x / std::max(1.0, size.width)), Unit(local.y / std::max(1.0, size.height)),
                    event.type == cg::EventType::RightMouseDown);
        keyFocus = view;
    }
    return Line("%s window: %s at (%.0f, %.0f)", view.c_str(), name, local.x, local.y);
}

}  // namespace demo
