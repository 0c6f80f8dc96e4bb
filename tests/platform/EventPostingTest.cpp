/*
 * Tests event posting and application activation on the simulated desktop set up by
 * testdesktop::DesktopTest. The fixture creates two processes and one window owned by the first.
 * Post sends an event to a process or to the system stream and then releases it. Events are read
 * back from the desktop's log with their sequence number, target, frontmost process and the window
 * under the point. Activation goes through RunningApplication, and the tests delay, hold or reset
 * it through desktop controls.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Desktop.h"
#include "platform/EventPosting.h"
#include "platform/Workspace.h"
#include "tests/support/SimulatedDesktop.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

class EventPostingTest : public testdesktop::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        editor_ = desktop::CreateProcess("Editor");
        finder_ = desktop::CreateProcess("Finder");
        // An 800x600 window at (100, 200) owned by the editor, so the point (110, 220) lies inside
        // it.
        window_ = Window(editor_, "Scene", cg::RectMake(100, 200, 800, 600));
    }

    // A positive pid targets that process; zero or less posts to the system stream. The event is
    // released either way, so callers pass a freshly created event and must not use it afterwards.
    static void Post(cg::EventRef event, int32_t pid) {
        ASSERT_NE(event, nullptr);
        if (pid > 0)
            cg::EventPostToPid(pid, event);
        else
            cg::EventPost(cg::EventTapLocation::HIDEventTap, event);
        cf::Release(event);
    }

    int32_t editor_ = 0, finder_ = 0;
    cg::WindowID window_ = 0;
};

TEST_F(EventPostingTest, PostedEventsArriveInTheLogInOrder) {
    Post(cg::EventCreateMouseEvent(nullptr, cg::EventType::MouseMoved, {110, 220}, cg::MouseButton::Left),
         editor_);
    Post(
        cg::EventCreateMouseEvent(nullptr, cg::EventType::RightMouseDown, {110, 220}, cg::MouseButton::Right),
        0);
    cg::EventRef wheel = cg::EventCreateScrollWheelEvent(nullptr, cg::ScrollEventUnit::Pixel, 1, -120);
    cg::EventSetLocation(wheel, {5, 5});
    Post(wheel, 0);
    Post(cg::EventCreateKeyboardEvent(nullptr, 0, true), editor_);
    Post(cg::EventCreateKeyboardEvent(nullptr, 0xFFFF, false), 0);
    Post(cg::EventCreateKeyboardEvent(nullptr, 1, true), 424242);  // no such process: not delivered
    // A key event type is refused by the mouse-event constructor, which returns null and logs
    // nothing.
    EXPECT_EQ(cg::EventCreateMouseEvent(nullptr, cg::EventType::KeyDown, {0, 0}, cg::MouseButton::Left),
              nullptr);

    // Waits for five events, because the one sent to the missing process is never logged.
    ASSERT_TRUE(desktop::WaitForPostedEvents(5, 1000ms));
    const auto events = desktop::PostedEvents();
    ASSERT_EQ(events.size(), 5u);
    // Sequence numbers start at 1 and grow by one per logged event.
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);

    EXPECT_EQ(events[0].type, cg::EventType::MouseMoved);
    EXPECT_EQ(events[0].location.x, 110);
    EXPECT_EQ(events[0].location.y, 220);
    EXPECT_EQ(events[0].targetPid, editor_);
    // The log records the window under the event's point; (110, 220) falls in the editor's window.
    EXPECT_EQ(events[0].windowId, window_);

    EXPECT_EQ(events[1].type, cg::EventType::RightMouseDown);
    EXPECT_EQ(events[1].button, cg::MouseButton::Right);
    EXPECT_EQ(events[1].targetPid, 0) << "the system's event stream";

    EXPECT_EQ(events[2].type, cg::EventType::ScrollWheel);
    EXPECT_EQ(events[2].wheelDelta, -120);
    EXPECT_EQ(events[2].location.x, 5);
    EXPECT_EQ(events[2].windowId, 0u) << "no window under (5, 5)";

    EXPECT_EQ(events[3].type, cg::EventType::KeyDown);
    EXPECT_TRUE(events[3].keyDown);
    EXPECT_EQ(events[3].targetPid, editor_);
    EXPECT_EQ(events[4].type, cg::EventType::KeyUp);
    // Key code 0xFFFF comes back unchanged.
    EXPECT_EQ(events[4].keyCode, 0xFFFF);

    // A reader that has seen the events up to a sequence number gets only the newer ones.
    for (uint64_t seen : {0, 3, 5, 9}) {
        const auto unseen = desktop::PostedEventsAfter(seen);
        // For seen = 3, two events remain and the first is sequence 4. For 5 and 9, nothing
        // remains.
        ASSERT_EQ(unseen.size(), seen < 5 ? 5 - seen : 0) << seen;
        if (!unseen.empty()) {
            EXPECT_EQ(unseen.front().sequence, seen + 1);
        }
    }

    desktop::ClearPostedEvents();
    // After clearing, no event arrives within 20 ms, and reading from sequence 0 returns nothing.
    EXPECT_FALSE(desktop::WaitForPostedEvents(1, 20ms));
    EXPECT_TRUE(desktop::PostedEventsAfter(0).empty());
}

TEST_F(EventPostingTest, ActivationTakesEffectAfterTheDelay) {
    desktop::WindowSpec spec;
    spec.pid = finder_;
    spec.bounds = cg::RectMake(0, 0, 300, 300);
    const cg::WindowID finderWindow = desktop::CreateWindow(spec);
    // A newly created window goes in front of the existing ones.
    ASSERT_EQ(desktop::Windows().front().id, finderWindow);
    desktop::SetFrontmostProcess(finder_);
    auto& workspace = ns::Workspace::SharedWorkspace();
    ASSERT_NE(workspace.FrontmostApplication(), nullptr);
    EXPECT_EQ(workspace.FrontmostApplication()->LocalizedName(), "Finder");
    EXPECT_EQ(ns::RunningApplication::WithProcessIdentifier(424242), nullptr);

    auto editor = ns::RunningApplication::WithProcessIdentifier(editor_);
    ASSERT_NE(editor, nullptr);
    desktop::SetActivationDelay(60ms);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(editor->ActivateWithOptions(ns::kApplicationActivateIgnoringOtherApps));
    // The request returns true at once, but the frontmost process stays unchanged until the 60 ms
    // delay has passed.
    EXPECT_EQ(workspace.FrontmostApplication()->ProcessIdentifier(), finder_);
    Post(cg::EventCreateMouseEvent(nullptr, cg::EventType::LeftMouseDown, {0, 0}, cg::MouseButton::Left), 0);
    // Polls every 5 ms until the switch happens, and fails if it takes longer than 2 s.
    while (workspace.FrontmostApplication()->ProcessIdentifier() != editor_) {
        ASSERT_LT(std::chrono::steady_clock::now() - asked, 2s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 60ms);
    EXPECT_EQ(desktop::Windows().front().id, window_) << "an application comes to the front with its windows";
    Post(cg::EventCreateMouseEvent(nullptr, cg::EventType::LeftMouseUp, {0, 0}, cg::MouseButton::Left), 0);
    const auto events = desktop::PostedEvents();
    ASSERT_EQ(events.size(), 2u);
    // Each event records the frontmost process at the moment it was posted, so these two events
    // fall on either side of the switch.
    EXPECT_EQ(events[0].frontmostPid, finder_);
    EXPECT_EQ(events[1].frontmostPid, editor_);

    // A negative delay makes a request report success but never take effect.
    desktop::SetActivationDelay(-1ms);
    auto finder = ns::RunningApplication::WithProcessIdentifier(finder_);
    EXPECT_TRUE(finder->ActivateWithOptions(ns::kApplicationActivateIgnoringOtherApps));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(desktop::FrontmostProcess(), editor_) << "an activation that never takes effect";

    desktop::TerminateProcess(finder_);
    EXPECT_TRUE(finder->IsTerminated());
    // A terminated application refuses activation and reports false.
    EXPECT_FALSE(finder->ActivateWithOptions(ns::kApplicationActivateIgnoringOtherApps));
}

// A held activation waits inside the request, the application still behind, until the hold
// ends; a reset ends it too.
TEST_F(EventPostingTest, HeldActivationWaitsForTheRelease) {
    auto editor = ns::RunningApplication::WithProcessIdentifier(editor_);
    ASSERT_NE(editor, nullptr);
    for (const bool byReset : {false, true}) {
        SCOPED_TRACE(byReset ? "ended by a reset" : "released");
        desktop::SetFrontmostProcess(finder_);
        // While activations are held, the request thread blocks inside ActivateWithOptions.
        desktop::HoldActivations(true);
        bool activated = false;
        std::thread request(
            [&] { activated = editor->ActivateWithOptions(ns::kApplicationActivateIgnoringOtherApps); });
        // Waits up to 5 s for the request to actually be waiting, before checking that the finder
        // is still in front.
        testwait::Until(std::chrono::seconds(5), [] { return desktop::WaitingActivations() != 0; });
        EXPECT_EQ(desktop::WaitingActivations(), 1);
        EXPECT_EQ(desktop::FrontmostProcess(), finder_);
        if (byReset)
            desktop::Reset();
        else
            desktop::HoldActivations(false);
        request.join();
        EXPECT_EQ(desktop::WaitingActivations(), 0);
        // After a reset the process is gone: the request fails instead of activating.
        EXPECT_EQ(activated, !byReset);
        // A reset leaves no frontmost process, reported as 0.
        EXPECT_EQ(desktop::FrontmostProcess(), byReset ? 0 : editor_);
    }
}

}  // namespace
