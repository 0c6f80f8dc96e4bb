#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/qvr-demo/ViewInput.h"

namespace demo {
namespace {

constexpr int kWidth = 640, kHeight = 360;

// The Console with a log of its own, made without the wall clock: two drawings of it
// differ only by what input did.
void FillConsole(EditorViews& views) {
    for (int line = 0; line < 80; ++line) {
        views.Key("Console", 0x00);  // 'A'
        views.Key("Console", 0x24);  // return
    }
}

// A view drawn at a fixed time: markers at their first size, animations at rest.
std::vector<uint8_t> Drawn(EditorViews& views, const std::string& view) {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    views.Draw(view, Canvas{pixels.data(), kWidth * 4, kWidth, kHeight}, 0);
    return pixels;
}

std::vector<uint8_t> AfterPageMessages(const std::string& view, const std::vector<std::string>& messages) {
    EditorViews views;
    FillConsole(views);
    std::string focus = view;
    for (const std::string& message : messages) ApplyFrameInput(views, {Pane{view}}, kWidth, kHeight, focus, message);
    return Drawn(views, view);
}

std::vector<uint8_t> AfterWheelTurns(const std::vector<int32_t>& distances) {
    EditorViews views;
    FillConsole(views);
    std::string focus = "Console";
    for (const int32_t distance : distances) {
        desktop::PostedEvent event;
        event.type = cg::EventType::ScrollWheel;
        event.wheelDelta = distance;
        ApplyWindowInput(views, "Console", {10, 10}, {600, 360}, event, focus);
    }
    return Drawn(views, "Console");
}

std::string Mouse(const std::string& fields) {
    return R"({"type":"mousedown",)" + fields + "}";
}

// Numbers beyond the frame or the types' range act as the nearest value that is in
// range; NaN and the infinities as an absent key (0), as the library reads them. (Clicks
// on the Scene stay below its time code, which is drawn over its markers.)
TEST(ViewInputTest, PageNumbersOutOfRangeOrNotFiniteActAsTheirNearestOrAbsentValue) {
    struct Case {
        const char* name;
        const char* view;
        std::vector<std::string> messages;
        std::vector<std::string> sameAs;
        bool shows;  // differs from no input at all
    };
    const Case cases[] = {
        {"x far right", "Scene", {Mouse(R"("x":1e308,"y":200)")}, {Mouse(R"("x":640,"y":200)")}, true},
        {"x far left", "Scene", {Mouse(R"("x":-1e308,"y":200)")}, {Mouse(R"("x":0,"y":200)")}, true},
        {"y far below", "Inspector", {Mouse(R"("x":200,"y":1e308)")}, {Mouse(R"("x":200,"y":360)")}, true},
        {"x NaN", "Scene", {Mouse(R"("x":NaN,"y":200)")}, {Mouse(R"("y":200)")}, true},
        {"x infinite", "Scene", {Mouse(R"("x":-Infinity,"y":200)")}, {Mouse(R"("y":200)")}, true},
        {"x overflows", "Scene", {Mouse(R"("x":1e999,"y":200)")}, {Mouse(R"("y":200)")}, true},
        {"button huge", "Scene", {Mouse(R"("x":50,"y":200,"button":1e308)")}, {Mouse(R"("x":50,"y":200)")}, true},
        {"button NaN", "Scene", {Mouse(R"("x":50,"y":200,"button":nan)")}, {Mouse(R"("x":50,"y":200)")}, true},
        {"key code huge",
         "Inspector",
         {R"({"type":"keydown","keyCode":1e308})"},
         {R"({"type":"keydown","keyCode":65535})"},
         false},
        {"key code NaN",
         "Inspector",
         {R"({"type":"keydown","keyCode":NaN})"},
         {R"({"type":"keydown","keyCode":0})"},
         true},
        {"wheel back, then far down",
         "Console",
         {R"({"type":"wheel","deltaY":-3300})", R"({"type":"wheel","deltaY":1e308})"},
         {},
         false},
        {"wheel far up",
         "Console",
         {R"({"type":"wheel","deltaY":-1e308})"},
         {R"({"type":"wheel","deltaY":-1e6})"},
         true},
        {"wheel NaN", "Console", {R"({"type":"wheel","deltaY":NaN})"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> shown = AfterPageMessages(c.view, c.messages);
        EXPECT_TRUE(shown == AfterPageMessages(c.view, c.sameAs));
        EXPECT_EQ(shown != AfterPageMessages(c.view, {}), c.shows);
    }
}

TEST(ViewInputTest, OffscreenClickLogsItsPlaceInTheFrame) {
    EditorViews views;
    std::string focus;
    const std::vector<Pane> panes = {{"Scene", 0, 0, 0.5, 1}, {"Console", 0.5, 0, 0.5, 1}};
    EXPECT_EQ(ApplyFrameInput(views, panes, kWidth, kHeight, focus, Mouse(R"("x":480,"y":90,"button":2)")),
              "offscreen Console: right mouse down at (480, 90)");
    EXPECT_EQ(focus, "Console");
    EXPECT_EQ(ApplyFrameInput(views, panes, kWidth, kHeight, focus, Mouse(R"("x":-1e308,"y":1e308)")),
              "offscreen Scene: left mouse down at (0, 360)");
    EXPECT_EQ(focus, "Scene");
    EXPECT_EQ(ApplyFrameInput(views, panes, kWidth, kHeight, focus, R"({"type":"keydown","keyCode":1e308})"),
              "offscreen Scene: key down 0xffff");
}

// The posted wheel distance is the page's deltaY negated and clamped to an int: INT_MIN
// is a page's turn far down, which takes the Console back to its newest line.
TEST(ViewInputTest, WheelDistancesOfTheWholeIntRangeScroll) {
    struct Case {
        const char* name;
        std::vector<int32_t> distances;
        std::vector<int32_t> sameAs;
    };
    const Case cases[] = {
        {"far down at the newest line", {INT_MIN}, {}},
        {"back, then far down", {3300, INT_MIN}, {}},
        {"far up", {INT_MAX}, {1000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(AfterWheelTurns(c.distances) == AfterWheelTurns(c.sameAs));
    }
    EXPECT_FALSE(AfterWheelTurns({3300}) == AfterWheelTurns({})) << "the wheel scrolls";
}

TEST(ViewInputTest, LayoutNumbersStayInsideTheFrame) {
    struct Case {
        const char* name;
        std::string body;
        Pane pane;
    };
    const Case cases[] = {
        {"in range",
         R"({"views":[{"windowType":"Scene","x":0.25,"y":0.5,"w":0.5,"h":0.25}]})",
         {"Scene", 0.25, 0.5, 0.5, 0.25}},
        {"beyond the frame",
         R"({"views":[{"windowType":"Scene","x":-1e308,"y":0.5,"w":1e308,"h":1e308}]})",
         {"Scene", 0, 0.5, 1, 0.5}},
        {"not numbers",
         R"({"views":[{"windowType":"Scene","x":NaN,"y":-Infinity,"w":nan,"h":1e999}]})",
         {"Scene", 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Pane> panes = ParseLayout(c.body);
        ASSERT_EQ(panes.size(), 1u);
        EXPECT_EQ(panes[0].viewType, c.pane.viewType);
        EXPECT_EQ(panes[0].x, c.pane.x);
        EXPECT_EQ(panes[0].y, c.pane.y);
        EXPECT_EQ(panes[0].w, c.pane.w);
        EXPECT_EQ(panes[0].h, c.pane.h);
    }
}

}  // namespace
}  // namespace demo
