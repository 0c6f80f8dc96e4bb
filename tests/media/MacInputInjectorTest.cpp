#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/IInputInjector.h"
#include "platform/Desktop.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/SimulatedDesktop.h"

namespace {

using namespace std::chrono_literals;
using cg::EventType;
using cg::MouseButton;
using Clock = std::chrono::steady_clock;

// The fields of a posted event that the injector decides.
struct Posted {
    EventType type;
    double x, y;
    MouseButton button;
    int32_t wheelDelta;
    cg::KeyCode keyCode;
    int32_t targetPid;  // 0: the system's event stream
    bool operator==(const Posted& o) const {
        return type == o.type && x == o.x && y == o.y && button == o.button && wheelDelta == o.wheelDelta &&
               keyCode == o.keyCode && targetPid == o.targetPid;
    }
};

std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{type " << uint32_t(p.type) << " at (" << p.x << "," << p.y << ") button " << uint32_t(p.button)
              << " wheel " << p.wheelDelta << " key " << p.keyCode << " pid " << p.targetPid << "}";
}

std::vector<Posted> TakePosted() {
    std::vector<Posted> out;
    for (const auto& e : desktop::PostedEvents()) {
        const bool mouse = e.type != EventType::KeyDown && e.type != EventType::KeyUp;
        out.push_back({e.type, e.location.x, e.location.y, mouse ? e.button : MouseButton::Left,
                       e.type == EventType::ScrollWheel ? e.wheelDelta : 0, mouse ? cg::KeyCode(0) : e.keyCode,
                       e.targetPid});
        if (e.type == EventType::ScrollWheel) {
            EXPECT_EQ(e.wheelUnit, cg::ScrollEventUnit::Pixel);
        }
    }
    desktop::ClearPostedEvents();
    return out;
}

Posted Mouse(EventType type, double x, double y, int32_t pid = 0, MouseButton button = MouseButton::Left) {
    return {type, x, y, button, 0, 0, pid};
}
Posted Wheel(int32_t delta, double x, double y) { return {EventType::ScrollWheel, x, y, MouseButton::Left, delta, 0, 0}; }
Posted Key(bool down, cg::KeyCode code, int32_t pid) {
    return {down ? EventType::KeyDown : EventType::KeyUp, 0, 0, MouseButton::Left, 0, code, pid};
}

class MacInputInjectorTest : public testdesktop::DesktopTest {
protected:
    testlog::LogRecorder logs;
    void SetUp() override {
        DesktopTest::SetUp();
        editor_ = desktop::CreateProcess("Editor");
        other_ = desktop::CreateProcess("Other");
        window_ = Window(editor_, "Scene", cg::RectMake(100, 200, 800, 600));
        desktop::SetFrontmostProcess(other_);
    }

    // Sends one event; returns what was logged.
    std::string Send(const std::string& json) {
        logs.Clear();
        injector_->ProcessInputEvent(json);
        return logs.Take();
    }

    int32_t editor_ = 0, other_ = 0;
    cg::WindowID window_ = 0;
    std::unique_ptr<IInputInjector> injector_ = CreateInputInjector();
};

// Per type, in window mode with bounds (100, 200, 800, 600), the exact events posted.
TEST_F(MacInputInjectorTest, EventMappingInWindowMode) {
    logs.Clear();
    injector_->SetTargetWindow(window_);
    EXPECT_EQ(logs.Take(), "[QVR-MacInput] Target window=" + std::to_string(window_) +
                               " pid=" + std::to_string(editor_) + " bounds=(100,200,800,600)\n");
    const int32_t E = editor_;
    struct Case {
        const char* json;
        std::vector<Posted> posted;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":10,"y":20})", {Mouse(EventType::MouseMoved, 110, 220, E)}},
        {R"({"type": "mousemove","x":10,"y":20})", {}},
        {R"({"type":"mousemove","x": 	1.5e1,"y":-20.75})", {Mouse(EventType::MouseMoved, 115, 179.25, E)}},
        {R"({"type":"mousedown","x":1,"y":2})", {Mouse(EventType::LeftMouseDown, 101, 202)}},
        {R"({"type":"mousedown","x":1,"y":2,"button":1})", {Mouse(EventType::LeftMouseDown, 101, 202)}},
        {R"({"type":"mousedown","x":1,"y":2,"button":2})",
         {Mouse(EventType::RightMouseDown, 101, 202, 0, MouseButton::Right)}},
        {R"({"type":"mouseup","x":3,"y":4,"button":2.9})",
         {Mouse(EventType::RightMouseUp, 103, 204, 0, MouseButton::Right)}},
        {R"({"type":"mouseup","x":3,"y":4,"button":"2"})", {Mouse(EventType::LeftMouseUp, 103, 204)}},
        {R"({"type":"wheel","x":5,"y":6,"deltaY":120})",
         {Mouse(EventType::MouseMoved, 105, 206), Wheel(-120, 105, 206)}},
        {R"({"type":"wheel","x":5,"y":6,"deltaY":0.9})", {Mouse(EventType::MouseMoved, 105, 206), Wheel(0, 105, 206)}},
        {R"({"type":"wheel","deltaY":-2.5})", {Mouse(EventType::MouseMoved, 100, 200), Wheel(2, 100, 200)}},
        {R"({"type":"keydown","keyCode":65})", {Key(true, 65, E)}},
        {R"({"type":"keyup","keyCode":65536})", {Key(false, 0, E)}},
        {R"({"type":"keydown","keyCode":70000.7})", {Key(true, 4464, E)}},
        {R"({"type":"keydown","keyCode":"65"})", {Key(true, 0, E)}},
        {R"({"type":"keyup","keyCode":true})", {Key(false, 0, E)}},
        {R"({"type":"click","x":1,"y":1})", {}},
        {R"({"type":"MouseMove","x":1,"y":1})", {}},
        {R"({"x":1,"y":1})", {}},
        {R"({"type":"mousemove)", {}},
        {"", {}},
        // The first occurrence of a key wins, wherever it stands.
        {R"({"meta":{"type":"keydown"},"type":"mousemove","keyCode":9})", {Key(true, 9, E)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        desktop::SetFrontmostProcess(other_);
        desktop::ClearPostedEvents();
        Send(c.json);
        EXPECT_EQ(TakePosted(), c.posted);
    }
}

// Presses and wheel turns reach the system's stream with the target in front; releases
// activate nothing; with no target, positions are global and nothing is activated.
TEST_F(MacInputInjectorTest, ActivationBeforePressesAndWheelOnly) {
    injector_->SetTargetWindow(window_);
    desktop::ClearPostedEvents();
    EXPECT_EQ(Send(R"({"type":"mouseup","x":1,"y":1})"), "[QVR-MacInput] #1 type=mouseup rel=(1,1) win=(100,200)\n"
                                                         "[QVR-MacInput] MOUSEUP btn=0 screen=(101,201)\n");
    EXPECT_EQ(desktop::FrontmostProcess(), other_);
    EXPECT_EQ(Send(R"({"type":"mousedown","x":1,"y":1,"button":2})"),
              "[QVR-MacInput] #2 type=mousedown rel=(1,1) win=(100,200)\n"
              "[QVR-MacInput] MOUSEDOWN btn=2 screen=(101,201) pid=" +
                  std::to_string(editor_) + "\n[QVR-MacInput] Activated app: Editor (pid=" + std::to_string(editor_) +
                  ")\n");
    // Already in front: no second activation.
    EXPECT_EQ(Send(R"({"type":"wheel","deltaY":3})"), "[QVR-MacInput] #3 type=wheel rel=(0,0) win=(100,200)\n");
    const auto events = desktop::PostedEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].frontmostPid, other_);
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].frontmostPid, editor_);
        EXPECT_EQ(events[i].targetPid, 0);
    }

    auto untargeted = CreateInputInjector();
    desktop::SetFrontmostProcess(other_);
    desktop::ClearPostedEvents();
    untargeted->ProcessInputEvent(R"({"type":"mousedown","x":5,"y":5})");
    untargeted->ProcessInputEvent(R"({"type":"mousemove","x":6,"y":7})");
    untargeted->ProcessInputEvent(R"({"type":"keydown","keyCode":12})");
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Mouse(EventType::LeftMouseDown, 5, 5),
                                                 Mouse(EventType::MouseMoved, 6, 7), Key(true, 12, 0)}));
    EXPECT_EQ(desktop::FrontmostProcess(), other_);
}

// An application that does not come to the front holds its click for about 120 ms; one
// that comes in time is waited for; one that no longer runs is not activated.
TEST_F(MacInputInjectorTest, ActivationWaitIsBounded) {
    injector_->SetTargetWindow(window_);
    struct Case {
        const char* name;
        std::chrono::milliseconds delay;  // negative: never
        double minSeconds, maxSeconds;
        bool inFront;
    };
    const Case cases[] = {
        {"never comes", -1ms, 0.12, 2.0, false},
        {"comes after 30 ms", 30ms, 0.03, 0.5, true},
        {"comes at once", 0ms, 0.0, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::SetActivationDelay(c.delay);
        desktop::SetFrontmostProcess(other_);
        desktop::ClearPostedEvents();
        const auto begin = Clock::now();
        injector_->ProcessInputEvent(R"({"type":"mousedown","x":1,"y":1})");
        const double took = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_GE(took, c.minSeconds);
        EXPECT_LT(took, c.maxSeconds);
        const auto events = desktop::PostedEvents();
        ASSERT_EQ(events.size(), 1u) << "posted regardless";
        EXPECT_EQ(events[0].frontmostPid, c.inFront ? editor_ : other_);
    }

    // A target process without a running application.
    desktop::SetActivationDelay(0ms);
    injector_->SetTargetRegion(0, 0, 100, 100, 99999);
    desktop::SetFrontmostProcess(other_);
    desktop::ClearPostedEvents();
    const std::string log = Send(R"({"type":"wheel","deltaY":1})");
    EXPECT_EQ(log.find("Activated"), std::string::npos) << log;
    EXPECT_EQ(desktop::PostedEvents().size(), 2u);
    EXPECT_EQ(desktop::FrontmostProcess(), other_);
}

// Window bounds are read at events 1, 61, 121...; region bounds never change; the event
// line is written for events 1 to 5 and every 100th, with the bounds before the refresh.
TEST_F(MacInputInjectorTest, BoundsRefreshAndLogCadence) {
    injector_->SetTargetWindow(window_);
    desktop::MoveWindow(window_, cg::RectMake(300, 400, 800, 600));
    EXPECT_EQ(Send(R"({"type":"mousemove","x":1,"y":1})"),
              "[QVR-MacInput] #1 type=mousemove rel=(1,1) win=(100,200)\n");
    desktop::MoveWindow(window_, cg::RectMake(500, 600, 800, 600));
    std::string log;
    for (int n = 2; n <= 130; ++n) log += Send(R"({"type":"mousemove","x":1,"y":1})");
    const auto events = TakePosted();
    ASSERT_EQ(events.size(), 130u);
    for (int n = 1; n <= 130; ++n) {
        const double expected = n < 61 ? 301 : 501;
        EXPECT_EQ(events[n - 1].x, expected) << "event " << n;
    }
    std::string expected;
    for (int n : {2, 3, 4, 5}) expected += "[QVR-MacInput] #" + std::to_string(n) + " type=mousemove rel=(1,1) win=(300,400)\n";
    expected += "[QVR-MacInput] #100 type=mousemove rel=(1,1) win=(500,600)\n";
    EXPECT_EQ(log, expected);

    // Region mode: fixed bounds and process, whatever the event count.
    logs.Clear();
    injector_->SetTargetRegion(10, 20, 300, 200, other_);
    EXPECT_EQ(logs.Take(), "[QVR-MacInput] Target region=(10,20 300x200) pid=" + std::to_string(other_) + "\n");
    for (int n = 131; n <= 200; ++n) Send(R"({"type":"mousemove","x":5,"y":5})");
    for (const auto& e : TakePosted()) EXPECT_EQ(e, Mouse(EventType::MouseMoved, 15, 25, other_));

    // Back to window mode, the window is looked up again at once.
    injector_->SetTargetWindow(window_);
    Send(R"({"type":"mousemove","x":1,"y":1})");
    EXPECT_EQ(TakePosted(), std::vector<Posted>{Mouse(EventType::MouseMoved, 501, 601, editor_)});
}

// A window the window server does not list (or no list at all) leaves no process and the
// previous bounds.
TEST_F(MacInputInjectorTest, UnlistedTargetWindowKeepsThePreviousBounds) {
    injector_->SetTargetRegion(10, 20, 300, 200, editor_);
    logs.Clear();
    injector_->SetTargetWindow(0x0FFFFFF0);
    EXPECT_EQ(logs.Take(), "[QVR-MacInput] Target window=268435440 pid=0 bounds=(10,20,300,200)\n");
    injector_->ProcessInputEvent(R"({"type":"keydown","keyCode":3})");
    injector_->ProcessInputEvent(R"({"type":"mousemove","x":1,"y":1})");
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Key(true, 3, 0), Mouse(EventType::MouseMoved, 11, 21)}));

    desktop::Faults faults;
    faults.windowListUnavailable = true;
    desktop::SetFaults(faults);
    logs.Clear();
    injector_->SetTargetWindow(window_);
    EXPECT_EQ(logs.Take(),
              "[QVR-MacInput] Target window=" + std::to_string(window_) + " pid=0 bounds=(10,20,300,200)\n");
}

// Numbers from the network that are not finite or do not fit: non-finite reads as 0 and
// integers saturate, so no conversion is undefined (the sanitizer build would trap).
TEST_F(MacInputInjectorTest, BadNumbersReadAsZeroOrSaturate) {
    injector_->SetTargetRegion(100, 200, 800, 600, editor_);
    const int32_t E = editor_;
    struct Case {
        const char* json;
        std::vector<Posted> posted;
    };
    const Case cases[] = {
        {R"({"type":"mousemove","x":nan,"y":inf})", {Mouse(EventType::MouseMoved, 100, 200, E)}},
        {R"({"type":"mousemove","x":1e999,"y":-1e999})", {Mouse(EventType::MouseMoved, 100, 200, E)}},
        {R"({"type":"mousemove","x":-infinity,"y":NAN(123)})", {Mouse(EventType::MouseMoved, 100, 200, E)}},
        {R"({"type":"mousemove","x":1e300,"y":0x10})", {Mouse(EventType::MouseMoved, 1e300 + 100, 216, E)}},
        {R"({"type":"mousedown","button":1e20})", {Mouse(EventType::LeftMouseDown, 100, 200)}},
        {R"({"type":"mousedown","button":nan})", {Mouse(EventType::LeftMouseDown, 100, 200)}},
        {R"({"type":"mouseup","button":-1e20})", {Mouse(EventType::LeftMouseUp, 100, 200)}},
        {R"({"type":"wheel","deltaY":1e20})", {Mouse(EventType::MouseMoved, 100, 200), Wheel(INT32_MIN, 100, 200)}},
        {R"({"type":"wheel","deltaY":-1e20})", {Mouse(EventType::MouseMoved, 100, 200), Wheel(INT32_MAX, 100, 200)}},
        {R"({"type":"wheel","deltaY":-inf})", {Mouse(EventType::MouseMoved, 100, 200), Wheel(0, 100, 200)}},
        {R"({"type":"wheel","deltaY":-2147483648})",
         {Mouse(EventType::MouseMoved, 100, 200), Wheel(INT32_MAX, 100, 200)}},
        {R"({"type":"wheel","deltaY":2147483648.5})",
         {Mouse(EventType::MouseMoved, 100, 200), Wheel(INT32_MIN, 100, 200)}},
        {R"({"type":"keydown","keyCode":1e10})", {Key(true, 0xFFFF, E)}},
        {R"({"type":"keydown","keyCode":-1e10})", {Key(true, 0, E)}},
        {R"({"type":"keydown","keyCode":-1})", {Key(true, 0xFFFF, E)}},
        {R"({"type":"keyup","keyCode":nan})", {Key(false, 0, E)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        desktop::ClearPostedEvents();
        Send(c.json);
        EXPECT_EQ(TakePosted(), c.posted);
    }
}

// Malformed and random input never crashes and is always counted as an event.
TEST_F(MacInputInjectorTest, MalformedInputNeverCrashes) {
    injector_->SetTargetWindow(window_);
    std::vector<std::string> inputs = {
        "{", "\"type\":", "\"type\":\"", R"("x":)", R"("x": )", R"({"x":-})", R"({"x":1e)", R"({"x":.})",
        R"({"type":"wheel","deltaY":)", std::string("{\"type\":\"keydown\",\"keyCode\":\0\"}", 30),
        std::string(100000, '{'), R"("type":"mousemove","x":"y":"type")"};
    std::mt19937 random(7);
    const std::string alphabet = "{}\":,0123456789.-+eEnaif xytpbuoKCdw\\\t\n";
    for (int i = 0; i < 300; ++i) {
        std::string s(random() % 64, ' ');
        for (char& ch : s) ch = alphabet[random() % alphabet.size()];
        inputs.push_back(std::move(s));
    }
    logs.Clear();
    for (const auto& input : inputs) injector_->ProcessInputEvent(input);
    const std::string log = logs.Take();
    EXPECT_NE(log.find("[QVR-MacInput] #300 type="), std::string::npos) << "every call counts";
    desktop::ClearPostedEvents();
    injector_->ProcessInputEvent(R"({"type":"keydown","keyCode":1})");
    EXPECT_EQ(TakePosted(), std::vector<Posted>{Key(true, 1, editor_)});
}

// Events and targeting from several threads at once: each call is posted whole, in a
// consistent order, and nothing races.
TEST_F(MacInputInjectorTest, CallsFromSeveralThreads) {
    injector_->SetTargetWindow(window_);
    desktop::ClearPostedEvents();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (t == 0 && i % 10 == 0) injector_->SetTargetWindow(window_);
                if (t == 1 && i % 10 == 5) injector_->SetTargetRegion(100, 200, 800, 600, editor_);
                injector_->ProcessInputEvent(R"({"type":"mousemove","x":)" + std::to_string(t) + R"(,"y":1})");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto events = TakePosted();
    ASSERT_EQ(events.size(), size_t(kThreads * kEach));
    for (const auto& e : events) {
        EXPECT_EQ(e.type, EventType::MouseMoved);
        EXPECT_EQ(e.y, 201);
        EXPECT_EQ(e.targetPid, editor_);
    }
}

}  // namespace
