#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/qvr-demo/Canvas.h"

namespace demo {

// The editor's views as the demo draws them, at any size, for its windows on the simulated
// desktop and for the frames it pushes: "Scene" (an animation with the time code), "Console"
// (scrolling text), "Inspector" (animated properties) and the main window around them.
// Input changes what they show: a click leaves a marker where it landed, typed keys appear
// in the view's input line, the wheel scrolls the console. Views are drawn on capture
// threads while the host thread applies input, so their state is shared under a lock.
class EditorViews {
public:
    static const std::vector<std::string>& ViewTypes();  // "Scene", "Console", "Inspector"

    // False, and a placeholder drawn, for an unknown view type.
    bool Draw(const std::string& viewType, const Canvas& canvas, uint64_t wallClockUs);
    // The main window: toolbar, hierarchy, a game preview and the dock on the right at
    // `dock` (window coordinates), which shows the Inspector while it is docked. Clicks
    // outside the views ("Editor") leave their markers over the whole window.
    void DrawMainWindow(const Canvas& canvas, int dockX, int dockY, int dockW, int dockH, bool inspectorDocked,
                        uint64_t wallClockUs);
    // Where the game preview ("Game") sits in a main window of that size.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };
    static Area GamePreview(int windowWidth, int windowHeight, int dockX);

    // Positions are fractions of the view's width and height.
    void Click(const std::string& viewType, double fx, double fy, bool rightButton);
    // A key by the platform's virtual key code.
    void Key(const std::string& viewType, int keyCode);
    void Scroll(const std::string& viewType, double deltaY);
    // A line of the console's log.
    void Print(const std::string& line);

    // The character of a virtual key code in the demo's font, 0 for keys without one.
    static char KeyCharacter(int keyCode);

private:
    struct Marker {
        double fx, fy;
        bool right;
        uint64_t atUs;
    };
    struct ViewState {
        std::string typed;
        std::vector<Marker> markers;  // newest last
        double scroll = 0;            // lines scrolled back
    };
    ViewState Snapshot(const std::string& viewType, std::vector<std::string>* lines = nullptr);
    ViewState& StateLocked(const std::string& viewType);

    void DrawScene(const Canvas& c, const ViewState& s, uint64_t nowUs) const;
    void DrawConsole(const Canvas& c, const ViewState& s, const std::vector<std::string>& lines, uint64_t nowUs) const;
    void DrawInspector(const Canvas& c, const ViewState& s, uint64_t nowUs) const;
    static void DrawMarkers(const Canvas& c, const ViewState& s, uint64_t nowUs);
    static void DrawTyped(const Canvas& c, const ViewState& s, int scale, uint32_t colour);

    std::mutex mutex;
    ViewState scene, console, inspector, game, editor, other;  // under mutex
    std::deque<std::string> log;                               // under mutex; newest last
};

// The scale of the demo's font that reads well on a picture of this height.
int TextScale(int height);

}  // namespace demo
