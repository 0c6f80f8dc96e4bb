/*
 * Tests how input reaches views and pages: the mapping of modifier bits, the local monitors that
 * see key and mouse events before views do, paste routing through the responder chain, hit testing
 * and click focus, the order of view-tree notifications, and window and application state. Watch
 * registers a monitor that records every event matching a mask into a shared Seen. Each test
 * removes the monitors it added. Host views record each message they receive, which lets tests
 * assert on exact sequences and counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace uitest;

class EventsTest : public UiTest {
protected:
    PageServer pages;

    // Watches every key-down and mouse-down of the application.
    struct Seen {
        // Events are kept by reference so tests can inspect them after delivery.
        std::vector<ns::Ref<ns::Event>> events;
        ns::Ref<ns::Object> token;
    };
    // The monitor lambda holds its own copy of the shared_ptr, so Seen outlives this call for as
    // long as the monitor exists. When consume returns true the lambda returns nullptr, which
    // drops the event. With no consume function, every event passes through.
    std::shared_ptr<Seen> Watch(ns::EventMask mask, std::function<bool(ns::Event*)> consume = nullptr) {
        auto seen = std::make_shared<Seen>();
        seen->token = ns::Event::AddLocalMonitorForEventsMatchingMask(
            mask, [seen, consume](ns::Event* event) -> ns::Event* {
                seen->events.emplace_back(event);
                return consume && consume(event) ? nullptr : event;
            });
        return seen;
    }
    void TearDown() override {
        UiTest::TearDown();
    }
};

// The input fills the page's top-left 300 by 40 area. Each mousedown logs
// "button:clientX,clientY".
constexpr const char* kFieldPage = R"(<title>field</title>
<input id="field" style="position:absolute;left:0;top:0;width:300px;height:40px">
<script>
  window.clicks = [];
  document.addEventListener('mousedown', e => clicks.push(e.button + ':' + e.clientX + ',' + e.clientY));
</script>)";

TEST(ModifierMappingTest, ToolkitKeysMapToTheFrameworkBits) {
    struct Case {
        ns::ToolkitModifiers keys;
        ns::EventModifierFlags flags;
    };
    // shift, control, alt, super, caps lock
    const Case cases[] = {
        {{false, false, false, false, false}, 0},
        {{true, false, false, false, false}, 0x20000},
        {{false, true, false, false, false}, 0x40000},
        {{false, false, true, false, false}, 0x80000},
        {{false, false, false, true, false}, 0x100000},
        {{false, false, false, false, true}, 0x10000},
        {{true, false, false, true, false}, 0x120000},
        {{true, true, true, true, true}, 0x1f0000},
    };
    // Combined keys map to the OR of the single-key bits. For example, shift with super gives
    // 0x20000 | 0x100000 = 0x120000, and all five keys give 0x1f0000.
    for (const Case& c : cases) EXPECT_EQ(ns::ModifierFlagsFromToolkit(c.keys), c.flags);
}

TEST_F(EventsTest, KeyDownsCarryTheFrameworkModifierBitsAndCharacters) {
    auto window = ui::CreateHostWindow("keys", {{30, 30}, {300, 200}});
    // The monitor records one event per posted key, and the log is cleared before each case.
    auto seen = Watch(ns::kEventMaskKeyDown);
    struct Case {
        const char* key;
        ns::EventModifierFlags hold;
        ui::KeySide side;
        ns::EventModifierFlags independent;  // the device-independent bits seen
        ns::EventModifierFlags device;       // the device-dependent bits seen
        const char* characters;              // ignoring modifiers
    };
    // The high 16 bits are compared against the independent flags and the low 16 bits against the
    // side-specific device flags. Caps lock adds 0x10000 but no device bit. Shift still
    // upper-cases the characters that ignore modifiers. Return yields "\r". The Up key carries the
    // numeric-pad and function flags with no characters.
    const Case cases[] = {
        {"v", 0, ui::KeySide::Left, 0, 0, "v"},
        {"v", ns::kEventModifierFlagCommand, ui::KeySide::Left, 0x100000, ns::kDeviceLeftCommand, "v"},
        {"v", ns::kEventModifierFlagCommand, ui::KeySide::Right, 0x100000, ns::kDeviceRightCommand, "v"},
        {"v", ns::kEventModifierFlagCommand | ns::kEventModifierFlagShift, ui::KeySide::Left, 0x120000,
         ns::kDeviceLeftCommand | ns::kDeviceLeftShift, "V"},
        {"v", ns::kEventModifierFlagControl, ui::KeySide::Left, 0x40000, ns::kDeviceLeftControl, "v"},
        {"v", ns::kEventModifierFlagOption | ns::kEventModifierFlagCommand, ui::KeySide::Right, 0x180000,
         ns::kDeviceRightOption | ns::kDeviceRightCommand, "v"},
        {"v", ns::kEventModifierFlagCapsLock | ns::kEventModifierFlagCommand, ui::KeySide::Left, 0x110000,
         ns::kDeviceLeftCommand, "v"},
        {"Return", 0, ui::KeySide::Left, 0, 0, "\r"},
        {"Up", 0, ui::KeySide::Left, ns::kEventModifierFlagNumericPad | ns::kEventModifierFlagFunction, 0, ""},
    };
    for (const Case& c : cases) {
        seen->events.clear();
        ASSERT_TRUE(ui::PostKey(window.get(), c.key, c.hold, c.side)) << c.key;
        ASSERT_EQ(seen->events.size(), 1u) << c.key << " " << std::hex << c.hold;
        const ns::Event* event = seen->events[0].get();
        EXPECT_EQ(event->Type(), ns::EventType::KeyDown);
        EXPECT_EQ(event->ModifierFlags() & 0xffff0000u, c.independent) << c.key << " " << std::hex << c.hold;
        EXPECT_EQ(event->ModifierFlags() & 0xffffu, c.device) << c.key << " " << std::hex << c.hold;
        EXPECT_EQ(event->CharactersIgnoringModifiers(), c.characters) << c.key << " " << std::hex << c.hold;
        EXPECT_EQ(event->WindowNumber(), window->WindowNumber());
    }
    ns::Event::RemoveMonitor(seen->token.get());
}

TEST_F(EventsTest, MonitorsSeeKeyDownsBeforeTheViewAndMayConsumeThem) {
    const objc::Class& cls = ui::DefineHostViewClass(HostClass("KeyedHostView"));
    auto window = ui::CreateHostWindow("keys", {{30, 30}, {300, 200}});
    auto host = ui::CreateHostView(cls, {{0, 0}, {100, 100}});
    host->SetAcceptsFirstResponder(true);
    window->ContentView()->AddSubview(host.get());
    ASSERT_TRUE(window->MakeFirstResponder(host.get()));
    auto keyDowns = [&] {
        return std::count_if(host->ReceivedMessages().begin(), host->ReceivedMessages().end(),
                             [](const ui::Received& r) { return r.message == "keyDown:"; });
    };
    std::vector<long> deliveredWhenSeen;
    // The count of keyDown: messages is taken while the monitor runs. Zero for "a" shows the
    // monitor sees the event before the view does. Returning nullptr for "x" consumes it.
    auto token = ns::Event::AddLocalMonitorForEventsMatchingMask(ns::kEventMaskKeyDown, [&](ns::Event* event) -> ns::Event* {
        deliveredWhenSeen.push_back(keyDowns());
        return event->CharactersIgnoringModifiers() == "x" ? nullptr : event;
    });
    // This monitor watches a mouse mask, so key events must never reach it.
    auto mouse = Watch(ns::kEventMaskLeftMouseDown);  // another mask: never called for keys
    for (const char* key : {"a", "x", "b"}) ASSERT_TRUE(ui::PostKey(window.get(), key, 0));
    // "x" never reached the view, so the count is still 1 when "b" arrives. The view ends with 2
    // keyDown: messages.
    EXPECT_EQ(deliveredWhenSeen, (std::vector<long>{0, 1, 1}));
    EXPECT_EQ(keyDowns(), 2);
    EXPECT_TRUE(mouse->events.empty());

    ns::Event::RemoveMonitor(token.get());
    // Removing the same monitor a second time has no effect.
    ns::Event::RemoveMonitor(token.get());  // twice: nothing
    ASSERT_TRUE(ui::PostKey(window.get(), "x", 0));
    // With the monitor gone, "x" reaches the view, and the monitor's log stays at three entries.
    EXPECT_EQ(keyDowns(), 3);
    EXPECT_EQ(deliveredWhenSeen.size(), 3u);
    ns::Event::RemoveMonitor(mouse->token.get());
}

TEST_F(EventsTest, KeysConsumedByAMonitorNeverReachThePage) {
    pages.Add("/f", kFieldPage);
    LoadedWebView page = OpenPage(pages.Url("/f"));
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();
    ASSERT_TRUE(page.window->MakeFirstResponder(view));
    Evaluate(view, "document.getElementById('field').focus()");
    // Only "x" is consumed, so the field reads "ab" even though the monitor saw all three keys.
    auto seen = Watch(ns::kEventMaskKeyDown, [](ns::Event* e) { return e->CharactersIgnoringModifiers() == "x"; });
    for (const char* key : {"a", "x", "b"}) ASSERT_TRUE(ui::PostKey(page.window.get(), key, 0));
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('field').value", "ab"));
    EXPECT_EQ(seen->events.size(), 3u);
    ns::Event::RemoveMonitor(seen->token.get());
}

TEST_F(EventsTest, PasteActionGoesThroughTheResponderChainIntoThePage) {
    pages.Add("/f", kFieldPage);
    LoadedWebView page = OpenPage(pages.Url("/f"));
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();
    ui::SetClipboardText("pasted ✓ text");
    page.window->MakeKeyAndOrderFront(nullptr);
    // Nothing of the chain answers paste: while the window itself is first responder.
    ASSERT_TRUE(page.window->MakeFirstResponder(nullptr));
    // With the window itself as first responder, an untargeted paste finds no handler and returns
    // false.
    EXPECT_FALSE(ns::Application::Shared()->SendAction(objc::Selector("paste:"), nullptr, nullptr));
    ASSERT_TRUE(page.window->MakeFirstResponder(view));
    Evaluate(view, "document.getElementById('field').focus()");
    EXPECT_TRUE(view->RespondsToSelector(objc::Selector("paste:")));
    // Targeted at the web view, the paste reaches the focused field.
    EXPECT_TRUE(ns::Application::Shared()->SendAction(objc::Selector("paste:"), nullptr, view));
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('field').value", "pasted ✓ text"));
}

TEST_F(EventsTest, CommandVTurnedIntoPasteByAMonitorReachesThePage) {
    pages.Add("/f", kFieldPage);
    LoadedWebView page = OpenPage(pages.Url("/f"));
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();
    ui::SetClipboardText("from the clipboard");
    ASSERT_TRUE(page.window->MakeFirstResponder(view));
    Evaluate(view, "document.getElementById('field').focus()");
    const int64_t number = page.window->WindowNumber();
    auto token = ns::Event::AddLocalMonitorForEventsMatchingMask(ns::kEventMaskKeyDown, [&](ns::Event* event) -> ns::Event* {
        // Comparing the high bits for equality accepts Command alone, so Shift+Command+V does not
        // match. Checking the window number limits the shortcut to this page's window.
        const bool commandV = event->WindowNumber() == number &&
                              (event->ModifierFlags() & 0xffff0000u) == ns::kEventModifierFlagCommand &&
                              event->CharactersIgnoringModifiers() == "v";
        // The key is consumed only when the paste was handled. Otherwise it goes on to the view.
        if (commandV && ns::Application::Shared()->SendAction(objc::Selector("paste:"), nullptr, view)) return nullptr;
        return event;
    });
    ASSERT_TRUE(ui::PostKey(page.window.get(), "v", ns::kEventModifierFlagCommand));
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('field').value", "from the clipboard"));
    ns::Event::RemoveMonitor(token.get());
}

TEST_F(EventsTest, ClicksReachTheViewUnderThemAndTheFirstClickFocusesIt) {
    pages.Add("/f", kFieldPage);
    LoadedWebView page = OpenPage(pages.Url("/f"), {{50, 60}, {400, 300}});
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();
    auto seen = Watch(ns::kEventMaskLeftMouseDown | ns::kEventMaskRightMouseDown | ns::kEventMaskOtherMouseDown);

    // The web view's frame origin is (50,60). A click at window point (60,170) is logged by the
    // page as 10,110, which is the click point minus that origin.
    ASSERT_TRUE(ui::PostClick(page.window.get(), {60, 170}, 0));
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0]->Type(), ns::EventType::LeftMouseDown);
    EXPECT_EQ(seen->events[0]->LocationInWindow().x, 60);
    EXPECT_EQ(seen->events[0]->LocationInWindow().y, 170);
    EXPECT_EQ(seen->events[0]->WindowNumber(), page.window->WindowNumber());
    // The first click also focuses the view, makes its window key and activates the application.
    EXPECT_EQ(page.window->FirstResponder(), view);
    EXPECT_TRUE(page.window->IsKeyWindow());
    EXPECT_TRUE(ns::Application::Shared()->IsActive());
    EXPECT_TRUE(WaitForScript(view, "clicks.join(' ')", "0:10,110"));

    // Buttons 1 and 2 arrive as right and other mouse-downs. The other mouse-down keeps its button
    // number.
    ASSERT_TRUE(ui::PostClick(page.window.get(), {100, 100}, 1));
    ASSERT_TRUE(ui::PostClick(page.window.get(), {100, 100}, 2));
    ASSERT_EQ(seen->events.size(), 3u);
    EXPECT_EQ(seen->events[1]->Type(), ns::EventType::RightMouseDown);
    EXPECT_EQ(seen->events[2]->Type(), ns::EventType::OtherMouseDown);
    EXPECT_EQ(seen->events[2]->ButtonNumber(), 2);

    // A click outside the web view goes to the content view, which takes no focus.
    ASSERT_TRUE(ui::PostClick(page.window.get(), {600, 450}, 0));
    // The content view takes no focus, so focus stays on the web view.
    EXPECT_EQ(page.window->FirstResponder(), view);
    ns::Event::RemoveMonitor(seen->token.get());
}

// A view that lets clicks through, as an overlay for drags would.
class ClickThroughView final : public ns::View {
public:
    using ns::View::View;
    // Returning nullptr takes this view and its subviews out of hit testing, so points under it
    // fall through to the views beneath.
    ns::View* HitTest(cg::Point) override { return nullptr; }
};

TEST_F(EventsTest, HitTestingSkipsHiddenViewsAndViewsThatLetClicksThrough) {
    const objc::Class& cls = ui::DefineHostViewClass(HostClass("HitTestHostView"));
    auto window = ui::CreateHostWindow("hits", {{30, 30}, {300, 200}});
    auto below = ui::CreateHostView(cls, {{10, 10}, {100, 100}});
    auto inner = ui::CreateHostView(cls, {{20, 20}, {30, 30}});
    auto overlay = ns::MakeRef<ClickThroughView>(cg::Rect{{10, 10}, {100, 100}});
    window->ContentView()->AddSubview(below.get());
    below->AddSubview(inner.get());
    window->ContentView()->AddSubview(overlay.get());
    ns::View* content = window->ContentView();

    // Inner sits at (20,20) inside below at (10,10), so in content coordinates it spans 30 up to
    // 60. Point 59 is inside and 60 is not. Points outside every subview return the content view.
    EXPECT_EQ(content->HitTest({15, 15}), below.get());
    EXPECT_EQ(content->HitTest({35, 35}), inner.get());   // 10+20 .. 10+20+30
    EXPECT_EQ(content->HitTest({59, 59}), inner.get());
    EXPECT_EQ(content->HitTest({60, 60}), below.get());   // maximum edges are outside
    EXPECT_EQ(content->HitTest({200, 150}), content);
    inner->SetHidden(true);
    EXPECT_EQ(content->HitTest({35, 35}), below.get());
    below->SetHidden(true);
    // Hiding below also hides inner, so the point falls back to the content view.
    EXPECT_EQ(content->HitTest({35, 35}), content);
    EXPECT_TRUE(inner->IsHiddenOrHasHiddenAncestor());

    below->SetHidden(false);
    // The overlay covers below, yet the click reaches below because the overlay lets clicks
    // through. The recorded location of 15 is checked below.
    ASSERT_TRUE(ui::PostClick(window.get(), {15, 15}, 0));
    ASSERT_FALSE(below->ReceivedMessages().empty());
    EXPECT_EQ(below->ReceivedMessages().back().message, "mouseDown:");
    EXPECT_EQ(below->ReceivedMessages().back().location.x, 15);
}

TEST_F(EventsTest, ViewTreeNotificationsComeInOrder) {
    const objc::Class& cls = ui::DefineHostViewClass(HostClass("NotifiedHostView"));
    auto window = ui::CreateHostWindow("tree", {{30, 30}, {300, 200}});
    auto other = ui::CreateHostWindow("other", {{400, 30}, {300, 200}});
    auto parent = ui::CreateHostView(cls, {{0, 0}, {100, 100}});
    auto child = ui::CreateHostView(cls, {{0, 0}, {10, 10}});
    parent->AddSubview(child.get());
    // Without a window, the child gets only the two superview messages.
    EXPECT_EQ(child->ReceivedMessages().size(), 2u);  // superview only: no window yet
    child->ClearReceivedMessages();

    auto messages = [](ui::HostView* v) {
        std::vector<std::string> out;
        for (const auto& r : v->ReceivedMessages()) out.push_back(r.message);
        v->ClearReceivedMessages();
        return out;
    };
    // Messages nest: will-superview, will-window, did-window, did-superview. Subviews get only the
    // window pair.
    const std::vector<std::string> intoWindow = {"viewWillMoveToSuperview:", "viewWillMoveToWindow:",
                                                 "viewDidMoveToWindow", "viewDidMoveToSuperview"};
    window->ContentView()->AddSubview(parent.get());
    EXPECT_EQ(messages(parent.get()), intoWindow);
    EXPECT_EQ(messages(child.get()), (std::vector<std::string>{"viewWillMoveToWindow:", "viewDidMoveToWindow"}));
    EXPECT_EQ(child->GetWindow(), window.get());

    other->ContentView()->AddSubview(parent.get());  // straight from one window to another
    // A direct move to another window sends the full removal sequence first, then the full
    // insertion sequence.
    EXPECT_EQ(messages(parent.get()), (std::vector<std::string>{"viewWillMoveToSuperview:", "viewWillMoveToWindow:",
                                                                "viewDidMoveToWindow", "viewDidMoveToSuperview",
                                                                "viewWillMoveToSuperview:", "viewWillMoveToWindow:",
                                                                "viewDidMoveToWindow", "viewDidMoveToSuperview"}));
    EXPECT_EQ(child->GetWindow(), other.get());
    messages(child.get());

    parent->RemoveFromSuperview();
    // Removal sends the same four message names as insertion. A second removal sends nothing.
    EXPECT_EQ(messages(parent.get()), intoWindow);
    EXPECT_EQ(parent->Superview(), nullptr);
    EXPECT_EQ(child->GetWindow(), nullptr);
    parent->RemoveFromSuperview();  // no superview: nothing
    EXPECT_TRUE(messages(parent.get()).empty());

    // Placed above a sibling, and below all.
    auto a = ui::CreateHostView(cls, {{0, 0}, {1, 1}});
    // Placing parent above a leaves it directly after a in the subview order, ahead of b.
    auto b = ui::CreateHostView(cls, {{0, 0}, {1, 1}});
    window->ContentView()->AddSubview(a.get());
    window->ContentView()->AddSubview(b.get());
    window->ContentView()->AddSubview(parent.get(), ns::WindowOrderingMode::Above, a.get());
    auto order = window->ContentView()->Subviews();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].get(), a.get());
    EXPECT_EQ(order[1].get(), parent.get());
    EXPECT_EQ(order[2].get(), b.get());
}

TEST_F(EventsTest, WindowsHaveNumbersTitlesAndKeyAndMainState) {
    auto first = ui::CreateHostWindow("first", {{10, 10}, {200, 100}});
    auto second = ui::CreateHostWindow("second", {{300, 10}, {1200, 100}});
    EXPECT_NE(first->WindowNumber(), second->WindowNumber());
    // Window numbers are unique, and the application can look a window up by its number. Windows
    // are listed in creation order.
    EXPECT_EQ(ns::Application::Shared()->WindowWithWindowNumber(second->WindowNumber()), second.get());
    auto windows = ns::Application::Shared()->Windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].get(), first.get());
    EXPECT_EQ(second->Frame().size.width, 1200);

    // MakeKeyAndOrderFront makes the window both key and main. MakeMainWindow then moves main
    // status only, and the key window stays the same.
    second->MakeKeyAndOrderFront(nullptr);
    EXPECT_TRUE(second->IsKeyWindow());
    EXPECT_TRUE(second->IsMainWindow());
    EXPECT_FALSE(first->IsMainWindow());
    first->MakeMainWindow();
    EXPECT_TRUE(first->IsMainWindow());
    EXPECT_TRUE(second->IsKeyWindow());

    ns::Application::Shared()->Deactivate();
    EXPECT_FALSE(ns::Application::Shared()->IsActive());
    ns::Application::Shared()->ActivateIgnoringOtherApps(true);
    EXPECT_TRUE(ns::Application::Shared()->IsActive());

    // Closing the main window leaves no main window. The remaining window is not made main in its
    // place.
    first->Close();
    EXPECT_EQ(ns::Application::Shared()->Windows().size(), 1u);
    EXPECT_EQ(ns::Application::Shared()->MainWindow(), nullptr);
}

TEST_F(EventsTest, PointerLocationIsInScreenCoordinates) {
    auto window = ui::CreateHostWindow("pointer", {{100, 120}, {200, 100}});
    // Pointer moves and MouseLocation share screen coordinates. (150,170) falls inside the frame
    // spanning (100,120) to (300,220).
    ASSERT_TRUE(ui::MovePointer({150, 170}));
    const cg::Point at = ns::Event::MouseLocation();
    EXPECT_EQ(at.x, 150);
    EXPECT_EQ(at.y, 170);
    EXPECT_TRUE(ns::PointInRect(at, window->Frame()));
}

}  // namespace
