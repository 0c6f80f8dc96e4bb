#include <gtest/gtest.h>

#include <functional>

#include "tests/webview/SollanceTestSupport.h"

namespace {

using namespace sollancetest;

class HostViewSearchTest : public SollanceTest {
protected:
    void CloseAll() {
        for (const auto& window : ns::Application::Shared()->Windows()) window->Close();
    }
};

// A host view that asks the plug-in to search while its window is closing: by then no
// view of that window is in a window any more, though the window is still listed.
class SearchingOnCloseView final : public ns::View {
public:
    SearchingOnCloseView(cg::Rect frame, std::function<void()> onLeavingWindow)
        : ns::View(frame), onLeavingWindow_(std::move(onLeavingWindow)) {}
    static const objc::Class& StaticClass() {
        static const objc::Class& cls =
            objc::ClassBuilder("GUISearchingOnCloseView", &ns::View::StaticClass()).AddIvar("m_View").Register();
        return cls;
    }
    const objc::Class& GetClass() const override { return StaticClass(); }
    void ViewDidMoveToWindow() override {
        if (GetWindow() == nullptr && onLeavingWindow_) std::exchange(onLeavingWindow_, nullptr)();
    }

private:
    std::function<void()> onLeavingWindow_;
};

TEST_F(HostViewSearchTest, ByGuiViewSearchesEveryOtherWindowBeforeAWideMainWindow) {
    void* wanted = GuiObject(3);
    struct Case {
        double firstWidth;
        bool firstIsMain;
        bool foundInFirst;
    };
    const Case cases[] = {
        {1200, true, false},    // a wide main window is searched last
        {1000.5, true, false},  // wider than 1000 points
        {1000, true, true},     // exactly 1000: an ordinary window, searched in order
        {1200, false, true},    // wide but not the main window
        {300, true, true},
    };
    for (const Case& c : cases) {
        auto first = ui::CreateHostWindow("first", {{0, 0}, {c.firstWidth, 200}});
        auto second = ui::CreateHostWindow("second", {{0, 300}, {300, 200}});
        auto inFirst = AddHostView(first->ContentView(), Classes().guiView, {{0, 0}, {50, 50}}, wanted);
        auto inSecond = AddHostView(second->ContentView(), Classes().guiView, {{0, 0}, {50, 50}}, wanted);
        if (c.firstIsMain)
            first->MakeMainWindow();
        else
            second->MakeMainWindow();
        ns::View* expected = c.foundInFirst ? inFirst.get() : inSecond.get();
        EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), expected) << c.firstWidth << " main " << c.firstIsMain;
        CloseAll();
    }
}

TEST_F(HostViewSearchTest, ByGuiViewTestsOnlyGuiViewsAndSkipsWhatCannotBeExamined) {
    void* wanted = GuiObject(4);
    const objc::Class& noIvar = ui::DefineHostViewClass(HostClass("GUIWithoutIvar"));
    const objc::Class& laterGui = ui::DefineHostViewClass(HostClass("MyGUIView", {"m_View"}));
    LogCapture log;
    EXPECT_EQ(plugin.FindNSViewFromGUIView(nullptr), nullptr);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), nullptr);  // no window at all

    auto window = ui::CreateHostWindow("tree", {{0, 0}, {400, 300}});
    ns::View* content = window->ContentView();
    auto raising = AddHostView(content, Classes().guiView, {{0, 0}, {10, 10}}, GuiObject(5));
    AddHostView(raising.get(), Classes().guiView, {{0, 0}, {5, 5}}, wanted);
    ui::SetExaminationRaises(raising.get(), true);
    auto otherValue = AddHostView(content, Classes().guiView, {{0, 0}, {10, 10}}, GuiObject(6));
    auto underOtherValue = AddHostView(otherValue.get(), Classes().guiView, {{0, 0}, {5, 5}}, wanted);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), underOtherValue.get()) << "the raising view is passed over";

    // Each view below goes in front of the others (searched first) and is to give the
    // answer shown.
    auto inFront = [&](const objc::Class& cls, void* value) {
        auto view = AddHostView(nullptr, cls, {{0, 0}, {10, 10}}, value);
        content->AddSubview(view.get(), ns::WindowOrderingMode::Below, nullptr);
        return view;
    };
    // A "GUI" view without the variable is searched into like any other view.
    auto plain = inFront(noIvar, nullptr);
    auto underPlain = AddHostView(plain.get(), Classes().guiView, {{0, 0}, {5, 5}}, wanted);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), underPlain.get());
    // "GUI" later in the name: the view is not tested, its subviews are.
    auto later = inFront(laterGui, wanted);
    auto underLater = AddHostView(later.get(), Classes().guiView, {{0, 0}, {5, 5}}, wanted);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), underLater.get());
    // A match ends the search: its own subviews are not looked at.
    auto match = inFront(Classes().guiView, wanted);
    AddHostView(match.get(), Classes().guiView, {{0, 0}, {5, 5}}, wanted);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), match.get());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HostViewSearchTest, ByGuiViewPassesOverMatchesThatAreInNoWindow) {
    void* wanted = GuiObject(7);
    auto closing = ui::CreateHostWindow("closing", {{0, 0}, {300, 200}});
    auto other = ui::CreateHostWindow("other", {{0, 300}, {300, 200}});
    ns::View* foundWhileClosing = reinterpret_cast<ns::View*>(1);
    auto asking = ns::MakeRef<SearchingOnCloseView>(cg::Rect{{0, 0}, {10, 10}},
                                                    [&] { foundWhileClosing = plugin.FindNSViewFromGUIView(wanted); });
    ui::SetIvar(asking.get(), "m_View", reinterpret_cast<uintptr_t>(wanted));
    closing->ContentView()->AddSubview(asking.get());
    auto sibling = AddHostView(closing->ContentView(), Classes().guiView, {{0, 0}, {10, 10}}, wanted);
    auto elsewhere = AddHostView(other->ContentView(), Classes().guiView, {{0, 0}, {10, 10}}, wanted);
    EXPECT_EQ(plugin.FindNSViewFromGUIView(wanted), asking.get());
    closing->Close();
    EXPECT_EQ(foundWhileClosing, elsewhere.get());
}

TEST_F(HostViewSearchTest, ByWindowTitleSearchesOnlyTheFirstWindowOfExactlyThatTitle) {
    LogCapture log;
    struct Missing {
        const char* title;
        std::string line;
    };
    const Missing missing[] = {
        {nullptr, "Sollance: ERROR - No window title provided"},
        {"", "Sollance: ERROR - No window title provided"},
        {"\xff\xfe", "Sollance: ERROR - No window title provided"},
        {"twin", "Sollance: \u274C ERROR - No window found with title: twin"},
        {" Twin ", "Sollance: \u274C ERROR - No window found with title:  Twin "},
    };
    auto first = ui::CreateHostWindow("Twin", {{0, 0}, {300, 200}});
    auto second = ui::CreateHostWindow("Twin", {{0, 300}, {300, 200}});
    auto render = AddHostView(second->ContentView(), Classes().renderView, {{0, 0}, {10, 10}});
    for (const Missing& m : missing) {
        log.Clear();
        EXPECT_EQ(plugin.FindNSViewByWindowTitle(m.title), nullptr);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{m.line});
    }
    log.Clear();
    // Only the first "Twin" is searched, though only the second holds a render view.
    EXPECT_EQ(plugin.FindNSViewByWindowTitle("Twin"), first->ContentView());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HostViewSearchTest, ByWindowTitleTakesTheRenderViewElseTheLastVisitedViewWithSubviews) {
    auto window = ui::CreateHostWindow("Layout", {{0, 0}, {300, 200}});
    ns::View* content = window->ContentView();
    EXPECT_EQ(plugin.FindNSViewByWindowTitle("Layout"), content) << "nothing below the content view";

    // Content view with A and B, each holding one view: B and its subview come first off
    // the stack, then A, which has subviews and was visited last.
    auto a = AddHostView(content, Classes().panel, {{0, 0}, {100, 100}});
    auto b = AddHostView(content, Classes().panel, {{100, 0}, {100, 100}});
    AddHostView(a.get(), Classes().panel, {{0, 0}, {10, 10}});
    auto underB = AddHostView(b.get(), Classes().panel, {{0, 0}, {10, 10}});
    EXPECT_EQ(plugin.FindNSViewByWindowTitle("Layout"), a.get());

    // A render view anywhere is the answer, subviews of its own or not.
    auto render = AddHostView(underB.get(), Classes().renderView, {{0, 0}, {5, 5}});
    AddHostView(render.get(), Classes().panel, {{0, 0}, {1, 1}});
    EXPECT_EQ(plugin.FindNSViewByWindowTitle("Layout"), render.get());
}

TEST_F(HostViewSearchTest, PointerOverAWindowOfATitle) {
    auto first = ui::CreateHostWindow("Scene", {{100, 100}, {200, 150}});
    auto second = ui::CreateHostWindow("Scene", {{400, 100}, {200, 150}});
    auto padded = ui::CreateHostWindow("  Game\n", {{100, 400}, {200, 150}});
    auto hidden = ui::CreateHostWindow("Hidden", {{400, 400}, {200, 150}});
    hidden->OrderOut(nullptr);
    struct Case {
        cg::Point pointer;
        const char* title;
        bool inside;
    };
    const Case cases[] = {
        {{150, 150}, "Scene", true},
        {{450, 150}, "Scene", true},  // the second window of the title holds it
        {{450, 150}, "\t Scene \n", true},
        {{450, 150}, "scene", false},
        {{350, 150}, "Scene", false},  // between the two
        {{150, 450}, "Game", true},
        {{150, 450}, "  Game", true},
        {{450, 450}, "Hidden", true},  // shown or not, every window counts
        {{150, 150}, " \n\t ", false},
        {{150, 150}, "", false},
        {{150, 150}, nullptr, false},
        {{150, 150}, "Sc\xc3", false},  // not UTF-8
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ui::MovePointer(c.pointer));
        EXPECT_EQ(plugin.Vantor_IsMouseInNSWindowMatchingTitle(c.title), c.inside)
            << (c.title ? c.title : "(null)") << " at " << c.pointer.x << "," << c.pointer.y;
    }
}

}  // namespace
