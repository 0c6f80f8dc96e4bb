// The demo host's handling of what the page sends, in both modes: any message laid out
// in any composite layout, and any mouse or wheel event posted to its windows, leaves
// panes inside the frame and views that draw without undefined behaviour.
//
// Input: the message text, which is also the composite request's body; its first 21
// bytes also make an event posted to a window (type, wheel distance, place).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/qvr-demo/ViewInput.h"

namespace {

constexpr int kWidth = 48, kHeight = 32;
constexpr cg::EventType kEventTypes[] = {
    cg::EventType::LeftMouseDown, cg::EventType::LeftMouseUp, cg::EventType::RightMouseDown,
    cg::EventType::RightMouseUp,  cg::EventType::MouseMoved,  cg::EventType::ScrollWheel,
};

void CheckInsideTheFrame(const demo::Pane& p) {
    const bool inside = p.x >= 0 && p.y >= 0 && p.w > 0 && p.h > 0 && p.x + p.w <= 1 && p.y + p.h <= 1;
    if (!inside || p.viewType.empty()) std::abort();
}

void DrawEverything(demo::EditorViews& views) {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    const demo::Canvas canvas{pixels.data(), kWidth * 4, kWidth, kHeight};
    for (const char* view : {"Scene", "Console", "Inspector", "Game"}) views.Draw(view, canvas, 0);
    views.DrawMainWindow(canvas, 36, 2, 12, 30, true, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    demo::EditorViews views;
    std::string focus = "Scene";

    const std::vector<demo::Pane> panes = demo::ParseLayout(text);
    for (const demo::Pane& p : panes) CheckInsideTheFrame(p);
    demo::ApplyFrameInput(views, panes, kWidth, kHeight, focus, text);
    demo::ApplyFrameInput(views, {demo::Pane{"Console"}}, 1, 1, focus, text);

    if (size >= 21) {
        desktop::PostedEvent event;
        event.type = kEventTypes[data[0] % (sizeof kEventTypes / sizeof *kEventTypes)];
        std::memcpy(&event.wheelDelta, data + 1, sizeof event.wheelDelta);
        double x, y;
        std::memcpy(&x, data + 5, sizeof x);
        std::memcpy(&y, data + 13, sizeof y);
        const std::string view = demo::EditorViews::ViewTypes()[data[0] / 8 % 3];
        demo::ApplyWindowInput(views, view, {x, y}, {kWidth, kHeight}, event, focus);
        demo::ApplyWindowInput(views, "Editor", {x, y}, {0, 0}, event, focus);
    }
    DrawEverything(views);
    return 0;
}
