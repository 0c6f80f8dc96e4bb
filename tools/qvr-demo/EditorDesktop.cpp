/*
 * Builds the editor's process and windows on the simulated desktop and answers the host's
 * questions about them. The constructor creates the process and three windows whose draw functions
 * call into the shared EditorViews. Undock and Redock add and remove the Inspector's own window
 * under the mutex and flip the atomic inspectorDocked flag. The main window's drawing,
 * HostWindowList and ViewAt all read that flag. ViewAt turns a screen point into a view name and a
 * point local to that view.
 */
#include "tools/qvr-demo/EditorDesktop.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/qvr-demo/TimeCode.h"

namespace demo {

namespace {

// Points on the simulated 1920 x 1080 display.
const cg::Rect kMainBounds = cg::RectMake(0, 0, 1280, 800);
// The rightmost 320 points of the main window. The undocked Inspector window starts with these
// bounds, and ViewAt uses them to hit-test the docked Inspector.
const cg::Rect kDock = cg::RectMake(960, 40, 320, 760);  // in the main window, which sits at the origin
const cg::Rect kSceneBounds = cg::RectMake(1300, 40, 600, 400);
const cg::Rect kConsoleBounds = cg::RectMake(1300, 480, 600, 360);

// Half-open test: points on the left and top edges are inside, points on the right and bottom
// edges are not.
bool Inside(cg::Rect r, cg::Point p) {
    return p.x >= r.origin.x && p.y >= r.origin.y && p.x < r.origin.x + r.size.width &&
           p.y < r.origin.y + r.size.height;
}

// A slow arpeggio of soft sine notes, so that a page with audio on hears the editor.
void Music(int64_t firstFrame, int32_t frames, int32_t channels, int32_t sampleRate, float* out) {
    static constexpr double kNotes[] = {261.63, 329.63, 392.00, 523.25, 392.00, 329.63};
    // Each note lasts 0.4 s, for example 19200 frames at 48000 Hz. Both pitch and phase follow the
    // absolute frame index, so consecutive blocks join without a jump.
    const int64_t noteLength = sampleRate * 2 / 5;
    for (int32_t i = 0; i < frames; ++i) {
        const int64_t n = firstFrame + i;
        const int64_t note = n / noteLength;
        const double inNote = static_cast<double>(n % noteLength) / static_cast<double>(noteLength);
        // Half a sine wave over each note: it starts and ends at zero, so a change of note does
        // not click.
        const double envelope = std::sin(3.14159265358979 * inNote);
        const double frequency = kNotes[note % 6];
        const auto sample = static_cast<float>(0.12 * envelope * std::sin(2 * 3.14159265358979 * frequency * n / sampleRate));
        for (int32_t c = 0; c < channels; ++c) out[i * channels + c] = sample;
    }
}

}  // namespace

// `views` is captured by reference and must outlive the window, while `viewType` is copied. The
// frame's last argument is ignored, and the wall clock is read anew on each draw.
desktop::WindowContent EditorDesktop::Shows(EditorViews& views, const std::string& viewType) {
    desktop::WindowContent content;
    content.draw = std::make_shared<const desktop::DrawFunction>(
        [&views, viewType](uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int64_t) {
            views.Draw(viewType, Canvas{pixels, stride, width, height}, WallClockUs());
        });
    return content;
}

EditorDesktop::EditorDesktop(EditorViews& v) : views(v) {
    pid = desktop::CreateProcess("Zorvan");
    // When no process was created, no windows are made and Ready stays false.
    if (pid == 0) return;
    // One spec serves all three windows: the pid stays, and only the title, bounds and content
    // change between them.
    desktop::WindowSpec spec;
    spec.pid = pid;

    spec.title = "Zorvan Editor";
    spec.bounds = kMainBounds;
    spec.content.draw = std::make_shared<const desktop::DrawFunction>(
        [this](uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int64_t) {
            // Drawn at the window's size in points, so the dock keeps its place.
            views.DrawMainWindow(Canvas{pixels, stride, width, height}, static_cast<int>(kDock.origin.x),
                                 static_cast<int>(kDock.origin.y), static_cast<int>(kDock.size.width),
                                 static_cast<int>(kDock.size.height), inspectorDocked, WallClockUs());
        });
    main = desktop::CreateWindow(spec);

    spec.title = "Scene";
    spec.bounds = kSceneBounds;
    spec.content = Shows(views, "Scene");
    scene = desktop::CreateWindow(spec);

    spec.title = "Console";
    spec.bounds = kConsoleBounds;
    spec.content = Shows(views, "Console");
    console = desktop::CreateWindow(spec);

    desktop::SetFrontmostProcess(pid);
    desktop::PlayAudio(Music);
}

EditorDesktop::~EditorDesktop() {
    desktop::PlayAudio(nullptr);
    // Its windows close with it; the drawing functions above must not outlive this object.
    if (pid != 0) desktop::TerminateProcess(pid);
}

// The JSON is fixed apart from the Inspector's id and docked flag; the coordinates are the initial
// constants, not where the windows have since been moved.
std::string EditorDesktop::HostWindowList() const {
    const bool docked = inspectorDocked;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[{\"id\":1,\"title\":\"Zorvan Editor\",\"type\":\"MainWindow\",\"viewType\":\"\",\"docked\":false,"
                  "\"x\":0,\"y\":0,\"w\":1280,\"h\":800},"
                  "{\"id\":2,\"title\":\"Scene\",\"type\":\"SceneView\",\"viewType\":\"Scene\",\"docked\":false,"
                  "\"x\":1300,\"y\":40,\"w\":600,\"h\":400},"
                  "{\"id\":3,\"title\":\"Console\",\"type\":\"ConsoleWindow\",\"viewType\":\"Console\",\"docked\":false,"
                  "\"x\":1300,\"y\":480,\"w\":600,\"h\":360},"
                  "{\"id\":%d,\"title\":\"Inspector\",\"type\":\"InspectorWindow\",\"viewType\":\"Inspector\","
                  "\"docked\":%s,\"x\":960,\"y\":40,\"w\":320,\"h\":760}]",
                  kInspector, docked ? "true" : "false");
    return text;
}

cg::WindowID EditorDesktop::Undock(int instance) {
    // Only the Inspector can undock; for any other id, 0 tells the host that the undock failed.
    if (instance != kInspector) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    // A repeated request hands back the existing window rather than creating a second one.
    if (inspectorWindow != 0) return inspectorWindow;
    desktop::WindowSpec spec;
    spec.pid = pid;
    spec.title = "Inspector";
    spec.bounds = kDock;  // floats where it was docked
    spec.content = Shows(views, "Inspector");
    inspectorWindow = desktop::CreateWindow(spec);
    // If window creation fails, the view stays docked and 0 is returned.
    if (inspectorWindow != 0) inspectorDocked = false;
    return inspectorWindow;
}

bool EditorDesktop::Redock(int instance) {
    if (instance != kInspector) return false;
    std::lock_guard<std::mutex> lock(mutex);
    if (inspectorWindow == 0) return false;
    desktop::CloseWindow(inspectorWindow);
    inspectorWindow = 0;
    inspectorDocked = true;
    return true;
}

std::string EditorDesktop::ViewAt(cg::WindowID window, cg::Point screen, cg::Point& local, cg::Size& size) const {
    cg::Rect bounds{};
    std::string view;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked first because an id of 0, such as inspectorWindow while docked, would otherwise
        // match; the lock is released before desktop::Windows() is asked for the current bounds.
        if (window == 0) return {};
        if (window == scene) view = "Scene", bounds = kSceneBounds;
        else if (window == console) view = "Console", bounds = kConsoleBounds;
        else if (window == main) view = "Editor", bounds = kMainBounds;
        else if (window == inspectorWindow) view = "Inspector", bounds = kDock;
        else return {};
    }
    // The constant bounds are only a fallback; the desktop's record wins when the window is found.
    for (const auto& w : desktop::Windows())
        if (w.id == window) bounds = w.spec.bounds;  // it may have been moved
    local = {screen.x - bounds.origin.x, screen.y - bounds.origin.y};
    size = bounds.size;
    if (view == "Editor") {
        // The docked Inspector is hit-tested with kDock in window coordinates; while the Inspector
        // is undocked, that area counts as "Editor".
        if (inspectorDocked && Inside(kDock, local)) {
            view = "Inspector";
            local = {local.x - kDock.origin.x, local.y - kDock.origin.y};
            size = kDock.size;
        } else {
            // Uses the same layout as DrawMainWindow, computed from the window's current size. For
            // 1280 x 800, TextScale(400) is 2, the bar is 30 and the hierarchy is 256 wide, so the
            // preview is at 264, 38 and measures 688 x 754. A local point of 300, 100 then becomes
            // Game 36, 62.
            const EditorViews::Area game = EditorViews::GamePreview(static_cast<int>(std::lround(bounds.size.width)),
                                                                    static_cast<int>(std::lround(bounds.size.height)),
                                                                    static_cast<int>(kDock.origin.x));
            const cg::Rect preview = cg::RectMake(game.x, game.y, game.width, game.height);
            if (Inside(preview, local)) {
                view = "Game";
                local = {local.x - preview.origin.x, local.y - preview.origin.y};
                size = preview.size;
            }
        }
    }
    return view;
}

}  // namespace demo
