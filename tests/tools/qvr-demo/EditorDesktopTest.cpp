/*
 * Checks that a left click posted to an editor window leaves its marker at the click. Each case
 * makes fresh EditorViews and an EditorDesktop on them, asks the desktop which view and in-view
 * point the click hits, applies the click with ApplyWindowInput, then draws the window into a BGRA
 * buffer and finds the marker's pixels. Resetting the desktop in SetUp and TearDown keeps one
 * test's windows out of the next.
 */
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/qvr-demo/EditorDesktop.h"
#include "tools/qvr-demo/TimeCode.h"
#include "tools/qvr-demo/ViewInput.h"

namespace demo {
namespace {

// Compared against the ARGB packing that Find builds from each pixel.
constexpr uint32_t kLeftMarker = 0xFFFFEB3B;

struct Box {
    // Starts inverted, so Empty holds until a pixel widens the box.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    bool Empty() const { return left > right; }
};

// The pixels of a colour in a BGRA picture.
Box Find(const std::vector<uint8_t>& pixels, int width, int height, uint32_t argb) {
    Box box;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
            // Pixels are stored B, G, R, A; packing them as ARGB lets one integer comparison match
            // the colour.
            if ((uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]) != argb) continue;
            box.left = std::min(box.left, x), box.right = std::max(box.right, x);
            box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
        }
    return box;
}

class EditorDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { desktop::Reset(); }
    void TearDown() override { desktop::Reset(); }

    static desktop::WindowState Window(const std::string& title) {
        // The first window with that title; with none, a failure is recorded and a default state
        // returned.
        for (const auto& w : desktop::Windows())
            if (w.spec.title == title) return w;
        ADD_FAILURE() << "no window " << title;
        return {};
    }
};

// A click posted into a window of the editor leaves its marker where it was clicked:
// the window's picture shows the marker centred on the click's place in it.
TEST_F(EditorDesktopTest, ClickMarkerLandsWhereTheWindowWasClicked) {
    struct Case {
        const char* name;
        const char* window;
        cg::Point at;  // in the window
        const char* view;
    };
    const Case cases[] = {
        {"main window, game preview", "Zorvan Editor", {600, 420}, "Game"},
        {"main window, game preview, upper left", "Zorvan Editor", {420, 230}, "Game"},
        {"main window, hierarchy", "Zorvan Editor", {100, 300}, "Editor"},
        {"main window, between preview and dock", "Zorvan Editor", {956, 500}, "Editor"},
        {"main window, docked Inspector", "Zorvan Editor", {1100, 400}, "Inspector"},
        {"Scene window", "Scene", {150, 160}, "Scene"},
        {"Console window", "Console", {450, 100}, "Console"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh views for each case, so markers of earlier clicks do not show.
        EditorViews fresh;
        EditorDesktop clicked(fresh);
        ASSERT_TRUE(clicked.Ready());
        const desktop::WindowState window = Window(c.window);
        desktop::PostedEvent down;
        down.type = cg::EventType::LeftMouseDown;
        down.windowId = window.id;
        // Desktop coordinates: the window's origin plus the point in the window.
        down.location = {window.spec.bounds.origin.x + c.at.x, window.spec.bounds.origin.y + c.at.y};
        cg::Point local;
        cg::Size size;
        const std::string view = clicked.ViewAt(down.windowId, down.location, local, size);
        EXPECT_EQ(view, c.view);
        std::string focus;
        // Drawn at the time of the click: the marker at its first size.
        const uint64_t now = WallClockUs();
        ApplyWindowInput(fresh, view, local, size, down, focus);
        EXPECT_EQ(focus, c.view);

        const int width = int(window.spec.bounds.size.width), height = int(window.spec.bounds.size.height);
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        const Canvas canvas{pixels.data(), width * 4, width, height};
        // The main window is drawn with its own layout arguments; other windows are drawn by
        // title.
        if (std::string(c.window) == "Zorvan Editor")
            fresh.DrawMainWindow(canvas, 960, 40, 320, 760, true, now);
        else
            fresh.Draw(c.window, canvas, now);
        const Box marker = Find(pixels, width, height, kLeftMarker);
        ASSERT_FALSE(marker.Empty());
        // The box centre is (left + right + 1) / 2, e.g. a marker over columns 598..602 gives
        // 600.5, within 1 of a click at 600.
        EXPECT_NEAR((marker.left + marker.right + 1) / 2.0, c.at.x, 1.0);
        EXPECT_NEAR((marker.top + marker.bottom + 1) / 2.0, c.at.y, 1.0);
    }
}

}  // namespace
}  // namespace demo
