/*
 * Holds each view's state and the console log, and draws each view into a Canvas. Click, Key,
 * Scroll and Print change that state under one mutex. Drawing first copies a view's state, and for
 * the console the log, through Snapshot, then draws from the copy without the lock. "Game" and
 * "Editor" are parts of the main window drawn by DrawMainWindow; unknown names share one fallback
 * state. The animations depend only on the wall-clock time passed in.
 */
#include "tools/qvr-demo/EditorViews.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "tools/qvr-demo/TimeCode.h"

namespace demo {

namespace {

// The log keeps its newest 500 lines, each view its newest 8 click markers, and a marker is drawn
// for 4 s after its click.
constexpr size_t kLogLines = 500;
constexpr size_t kMarkers = 8;
constexpr uint64_t kMarkerLifeUs = 4'000'000;
constexpr double kPi = 3.14159265358979;

// Messages the console prints on its own, one every 700 ms, so that it always moves.
constexpr const char* kChatter[] = {
    "Compiling scripts: 42 files",    "Imported texture Rock_Albedo.png", "Lightmap bake 37% done",
    "Asset database refreshed",       "Shader variant cache warm",         "Play mode: 60 fps",
    "Saved scene Forest.scene",       "Navmesh rebuilt in 120 ms",         "Audio mixer: 3 groups active",
    "Reloaded assembly Game.Runtime",
};

std::string ClockText(uint64_t wallClockUs) {
    const time_t seconds = static_cast<time_t>(wallClockUs / 1'000'000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

// The scale grows by one for every 200 pixels of height, rounded to nearest: 99 gives 1 (the
// minimum), 300 gives 2 and 500 gives 3.
int TextScale(int height) { return std::max(1, (height + 100) / 200); }

const std::vector<std::string>& EditorViews::ViewTypes() {
    static const std::vector<std::string> types{"Scene", "Console", "Inspector"};
    return types;
}

// Caller holds the mutex. Every unknown name falls through to the one shared state, "other".
EditorViews::ViewState& EditorViews::StateLocked(const std::string& viewType) {
    if (viewType == "Scene") return scene;
    if (viewType == "Console") return console;
    if (viewType == "Inspector") return inspector;
    if (viewType == "Game") return game;
    if (viewType == "Editor") return editor;
    return other;
}

// The state and the log lines are copied in the same locked step, so the console's scroll matches
// the lines it draws.
EditorViews::ViewState EditorViews::Snapshot(const std::string& viewType, std::vector<std::string>* lines) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lines) lines->assign(log.begin(), log.end());
    return StateLocked(viewType);
}

// fx and fy are fractions of the view's size, since DrawMarkers scales them by the canvas; a ninth
// marker pushes out the oldest.
void EditorViews::Click(const std::string& viewType, double fx, double fy, bool rightButton) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& markers = StateLocked(viewType).markers;
    markers.push_back({fx, fy, rightButton, WallClockUs()});
    if (markers.size() > kMarkers) markers.erase(markers.begin());
}

void EditorViews::Key(const std::string& viewType, int keyCode) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string& typed = StateLocked(viewType).typed;
    // Backspace removes one character and does nothing on an empty line.
    if (keyCode == 0x33) {  // delete (backspace)
        if (!typed.empty()) typed.pop_back();
    } else if (keyCode == 0x24 || keyCode == 0x4C) {  // return, enter
        // Return in the console logs the typed line with "> " in front; in any other view it only
        // clears the line.
        if (viewType == "Console" && !typed.empty()) {
            log.push_back("> " + typed);
            if (log.size() > kLogLines) log.pop_front();
        }
        typed.clear();
    } else if (const char c = KeyCharacter(keyCode)) {
        typed += c;
        if (typed.size() > 60) typed.erase(0, typed.size() - 60);
    }
}

// Scroll counts lines back from the newest log line, and a positive deltaY moves toward the
// newest. 100 pixels gives about 3.03 lines, and every view's value is held between 0 and the
// log's length.
void EditorViews::Scroll(const std::string& viewType, double deltaY) {
    std::lock_guard<std::mutex> lock(mutex);
    ViewState& state = StateLocked(viewType);
    // A wheel notch of the browser is about 100 pixels: three lines.
    state.scroll = std::clamp(state.scroll - deltaY / 33.0, 0.0, static_cast<double>(log.size()));
}

void EditorViews::Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(ClockText(WallClockUs()) + "  " + line);
    if (log.size() > kLogLines) log.pop_front();
}

// Linear search of the table; 0 means no character, which Key treats as a key to ignore.
char EditorViews::KeyCharacter(int keyCode) {
    // The platform's virtual key codes of the ANSI keyboard.
    static constexpr struct {
        int code;
        char c;
    } kKeys[] = {
        {0x00, 'A'}, {0x0B, 'B'}, {0x08, 'C'}, {0x02, 'D'}, {0x0E, 'E'}, {0x03, 'F'}, {0x05, 'G'}, {0x04, 'H'},
        {0x22, 'I'}, {0x26, 'J'}, {0x28, 'K'}, {0x25, 'L'}, {0x2E, 'M'}, {0x2D, 'N'}, {0x1F, 'O'}, {0x23, 'P'},
        {0x0C, 'Q'}, {0x0F, 'R'}, {0x01, 'S'}, {0x11, 'T'}, {0x20, 'U'}, {0x09, 'V'}, {0x0D, 'W'}, {0x07, 'X'},
        {0x10, 'Y'}, {0x06, 'Z'}, {0x1D, '0'}, {0x12, '1'}, {0x13, '2'}, {0x14, '3'}, {0x15, '4'}, {0x17, '5'},
        {0x16, '6'}, {0x1A, '7'}, {0x1C, '8'}, {0x19, '9'}, {0x31, ' '}, {0x18, '='}, {0x1B, '-'}, {0x21, '['},
        {0x1E, ']'}, {0x27, '\''}, {0x29, ';'}, {0x2A, '\\'}, {0x2B, ','}, {0x2C, '/'}, {0x2F, '.'}, {0x32, '`'},
    };
    for (const auto& key : kKeys)
        if (key.code == keyCode) return key.c;
    return 0;
}

// Any other name, including "Game" and "Editor", gets a placeholder and false; those two are drawn
// only inside DrawMainWindow.
bool EditorViews::Draw(const std::string& viewType, const Canvas& canvas, uint64_t wallClockUs) {
    if (viewType == "Scene") {
        DrawScene(canvas, Snapshot(viewType), wallClockUs);
    } else if (viewType == "Console") {
        std::vector<std::string> lines;
        const ViewState state = Snapshot(viewType, &lines);
        DrawConsole(canvas, state, lines, wallClockUs);
    } else if (viewType == "Inspector") {
        DrawInspector(canvas, Snapshot(viewType), wallClockUs);
    } else {
        const int scale = TextScale(canvas.height);
        canvas.FillAll(0xFF3A3A3A);
        canvas.Text(scale * 8, canvas.height / 2, "No view of type '" + viewType + "'", scale, 0xFFE0E0E0);
        return false;
    }
    return true;
}

void EditorViews::DrawScene(const Canvas& c, const ViewState& s, uint64_t nowUs) const {
    // t runs from 0 to 3600 seconds and starts over each hour.
    const double t = static_cast<double>(nowUs % 3'600'000'000ull) / 1e6;
    const int horizon = c.height * 3 / 5;
    c.Gradient(0, 0, c.width, horizon, 0xFF1B3B6F, 0xFF7FB2E5);
    c.Gradient(0, horizon, c.width, c.height - horizon, 0xFF2E5E2A, 0xFF16301A);
    // Ground lines that run toward the viewer.
    const double phase = std::fmod(t * 0.8, 1.0);
    for (int i = 0; i < 12; ++i) {
        // Squaring the position crowds the lines near the horizon and spreads them near the
        // bottom; the phase moves each line down 0.8 of a slot per second.
        const double d = (i + phase) / 12.0;
        const int y = horizon + static_cast<int>(d * d * (c.height - horizon));
        c.Fill(0, y, c.width, std::max(1, c.height / 300), 0xFF4E8A45);
    }
    // The sun, a bouncing ball and its shadow.
    c.Disc(c.width * 4 / 5, c.height / 6, c.height / 12, 0xFFFFE07A);
    const int radius = std::max(4, c.height / 14);
    // The ball swings across 15% to 85% of the width and bounces up to 35% of the height above the
    // horizon.
    const int bx = static_cast<int>(c.width * (0.5 + 0.35 * std::sin(t * 1.3)));
    const int by = horizon - radius - static_cast<int>(std::fabs(std::sin(t * 3.1)) * c.height * 0.35);
    c.Fill(bx - radius, horizon + radius / 3, radius * 2, std::max(2, radius / 3), 0xFF10240F);
    c.Disc(bx, by, radius, 0xFFE04848);
    c.Disc(bx - radius / 3, by - radius / 3, std::max(1, radius / 4), 0xFFF4A0A0);
    // A spinning bar, so that motion shows even in a still frame's neighbours.
    const int cx = c.width / 5, cy = horizon - c.height / 5, arm = c.height / 8;
    // About 25 squares are stamped along the arm, which rotates at 2 radians per second.
    for (int k = -arm; k <= arm; k += std::max(1, arm / 12)) {
        const int px = cx + static_cast<int>(k * std::cos(t * 2.0));
        const int py = cy + static_cast<int>(k * std::sin(t * 2.0));
        c.Fill(px - 3, py - 3, 6, 6, 0xFFF2F2F2);
    }
    const int scale = TextScale(c.height);
    char caption[48];
    std::snprintf(caption, sizeof caption, "SCENE  T=%.1fS", std::fmod(t, 1000.0));
    c.Text(kTimeCodeSide + scale * 6, scale * 6, caption, scale, 0xFFFFFFFF);
    DrawMarkers(c, s, nowUs);
    DrawTyped(c, s, scale, 0xFFFFFFFF);
    DrawTimeCode(c, nowUs);
}

void EditorViews::DrawConsole(const Canvas& c, const ViewState& s, const std::vector<std::string>& lines,
                              uint64_t nowUs) const {
    const int scale = TextScale(c.height);
    const int line = Canvas::LineHeight(scale);
    c.FillAll(0xFF101418);
    c.Fill(0, 0, c.width, line + scale * 4, 0xFF263238);
    c.Text(scale * 4, scale * 2, "CONSOLE", scale, 0xFF80CBC4);
    // Lines of its own chatter, one every 700 ms, interleaved with the host's log.
    const uint64_t tick = nowUs / 700'000;
    const int rows = std::max(1, (c.height - 2 * line - scale * 8) / line);
    const int back = static_cast<int>(s.scroll);
    int y = c.height - 2 * line - scale * 4;
    for (int r = 0; r < rows && y >= line + scale * 4; ++r, y -= line) {
        // Rows go upward from the newest visible line. Past the oldest log line the index turns
        // negative, and the row shows chatter instead. With 2 log lines and no scroll, rows 0 and
        // 1 show the log, row 2 (index -1) shows the chatter of tick - 1, and row 3 that of tick -
        // 2.
        const long index = static_cast<long>(lines.size()) - 1 - back - r;
        if (index >= 0) {
            c.Text(scale * 4, y, lines[static_cast<size_t>(index)], scale, 0xFFFFD54F);
        } else {
            const uint64_t n = tick - static_cast<uint64_t>(-index);
            const char* chatter = kChatter[n % (sizeof kChatter / sizeof *kChatter)];
            // The chatter's clock text comes from its own tick, so a line keeps its time as it
            // moves up.
            c.Text(scale * 4, y, ClockText(n * 700'000) + "  " + chatter, scale, 0xFFB0BEC5);
        }
    }
    c.Fill(0, c.height - line - scale * 3, c.width, line + scale * 3, 0xFF1E272C);
    const bool cursor = nowUs / 500'000 % 2 == 0;
    c.Text(scale * 4, c.height - line, "> " + s.typed + (cursor ? "_" : ""), scale, 0xFFFFFFFF);
    DrawMarkers(c, s, nowUs);
}

void EditorViews::DrawInspector(const Canvas& c, const ViewState& s, uint64_t nowUs) const {
    const double t = static_cast<double>(nowUs % 3'600'000'000ull) / 1e6;
    // Text is sized from two thirds of the height, so it comes out smaller than in the other views
    // at the same size.
    const int scale = TextScale(c.height * 2 / 3);
    const int line = Canvas::LineHeight(scale);
    c.FillAll(0xFF383838);
    c.Fill(0, 0, c.width, line + scale * 4, 0xFF2A2A2A);
    c.Text(scale * 4, scale * 2, "INSPECTOR", scale, 0xFFE0E0E0);
    struct Row {
        const char* name;
        double value;
    };
    const Row rows[] = {
        {"POSITION X", 2.0 * std::sin(t)}, {"POSITION Y", 1.0 + std::fabs(std::sin(t * 3.1))},
        {"ROTATION", std::fmod(t * 40.0, 360.0)}, {"SCALE", 1.0 + 0.25 * std::sin(t * 0.7)},
        {"SPEED", 3.0 + 2.0 * std::cos(t * 1.3)}, {"VOLUME", 0.5 + 0.5 * std::sin(t * 0.4)},
    };
    int y = line + scale * 10;
    for (const Row& row : rows) {
        char value[32];
        std::snprintf(value, sizeof value, "%8.2f", row.value);
        c.Text(scale * 4, y, row.name, scale, 0xFFBDBDBD);
        c.Text(c.width / 2, y, value, scale, 0xFFFFFFFF);
        const int barY = y + line;
        const int barW = c.width - scale * 8;
        // The bar length follows the sine of the value, so it stays between a quarter and three
        // quarters full.
        const double fill = std::clamp(0.5 + 0.25 * std::sin(row.value), 0.0, 1.0);
        c.Fill(scale * 4, barY, barW, scale * 2, 0xFF555555);
        c.Fill(scale * 4, barY, static_cast<int>(barW * fill), scale * 2, 0xFF5C9DED);
        y += line * 2 + scale * 4;
        // Stops once the next row would start in the bottom two lines, which DrawTyped may cover.
        if (y > c.height - 2 * line) break;
    }
    DrawMarkers(c, s, nowUs);
    DrawTyped(c, s, scale, 0xFFFFFFFF);
}

void EditorViews::DrawMainWindow(const Canvas& c, int dockX, int dockY, int dockW, int dockH, bool inspectorDocked,
                                 uint64_t wallClockUs) {
    // The scale is taken from half the height, as in GamePreview; ViewAt relies on the two layouts
    // matching.
    const int scale = TextScale(c.height / 2);
    const int bar = Canvas::LineHeight(scale) + scale * 6;
    c.FillAll(0xFF2B2B2B);
    c.Fill(0, 0, c.width, bar, 0xFF1F1F1F);
    c.Text(scale * 4, scale * 3, "ZORVAN EDITOR   FILE  EDIT  ASSETS  WINDOW", scale, 0xFFDDDDDD);
    // The hierarchy on the left, a preview of the game in the middle.
    const int left = c.width / 5;
    c.Fill(0, bar, left, c.height - bar, 0xFF333333);
    const char* items[] = {"MAIN CAMERA", "DIRECTIONAL LIGHT", "TERRAIN", "PLAYER", "  WEAPON", "ENEMIES", "UI CANVAS"};
    int y = bar + scale * 6;
    for (const char* item : items) {
        c.Text(scale * 4, y, item, scale, 0xFFC8C8C8);
        y += Canvas::LineHeight(scale) + scale * 2;
    }
    const Area preview = GamePreview(c.width, c.height, dockX);
    // The preview draws the scene with the "Game" state, so markers from clicks routed there
    // appear in it.
    DrawScene(c.Sub(preview.x, preview.y, preview.width, preview.height), Snapshot("Game"), wallClockUs);
    const Canvas dock = c.Sub(dockX, dockY, dockW, dockH);
    if (inspectorDocked) {
        DrawInspector(dock, Snapshot("Inspector"), wallClockUs);
    } else {
        dock.FillAll(0xFF262626);
        dock.Text(scale * 4, dock.height / 2, "INSPECTOR UNDOCKED", scale, 0xFF8A8A8A);
    }
    DrawMarkers(c, Snapshot("Editor"), wallClockUs);
}

// The preview runs from the hierarchy's right edge to dockX, inset by 4 scaled pixels on each
// side. It runs from 4 scaled pixels below the menu bar to 4 above the window's bottom.
EditorViews::Area EditorViews::GamePreview(int windowWidth, int windowHeight, int dockX) {
    const int scale = TextScale(windowHeight / 2);
    const int bar = Canvas::LineHeight(scale) + scale * 6;
    const int left = windowWidth / 5;
    return {left + scale * 4, bar + scale * 4, dockX - left - scale * 8, windowHeight - bar - scale * 8};
}

void EditorViews::DrawMarkers(const Canvas& c, const ViewState& s, uint64_t nowUs) {
    const int scale = TextScale(c.height);
    for (const Marker& m : s.markers) {
        if (nowUs > m.atUs + kMarkerLifeUs) continue;
        const int x = static_cast<int>(m.fx * c.width), y = static_cast<int>(m.fy * c.height);
        // std::min keeps a marker stamped after nowUs at age 0 instead of wrapping the unsigned
        // difference.
        const int age = static_cast<int>((nowUs - std::min(nowUs, m.atUs)) / 100'000);  // 0 .. 40
        // The ring grows by half a scaled pixel per tenth of a second; at scale 2 its radius goes
        // from 12 to 52 pixels over 4 s.
        const int r = scale * 6 + age * scale / 2;
        const uint32_t colour = m.right ? 0xFF40C4FF : 0xFFFFEB3B;
        c.Frame(x - r, y - r, 2 * r, 2 * r, std::max(2, scale), colour);
        c.Fill(x - scale * 2, y - scale / 2, scale * 4, std::max(1, scale), colour);
        c.Fill(x - scale / 2, y - scale * 2, std::max(1, scale), scale * 4, colour);
    }
}

void EditorViews::DrawTyped(const Canvas& c, const ViewState& s, int scale, uint32_t colour) {
    // Nothing shows until something is typed; the prompt bar then sits where the console's input
    // row does.
    if (s.typed.empty()) return;
    const int line = Canvas::LineHeight(scale);
    c.Fill(0, c.height - line - scale * 3, c.width, line + scale * 3, 0xC0000000);
    c.Text(scale * 4, c.height - line, "> " + s.typed, scale, colour);
}

}  // namespace demo
