/*
 * Checks, through the plugin's gateway functions and a fake editor, that installing a drag gateway
 * places a transparent view directly above a web view in its parent, and that drags are routed by
 * content. Drags carrying the host's pasteboard type go to the render view found for the GUI
 * object, while other drags such as foreign files go to the page. The fixture opens the editor,
 * loads a drop page whose script records clicks, drag entries and drops in `window.log`, and
 * writes a temporary file for file drags. Each test then compares log lines, subview order,
 * frames, the messages the render view received and the page's log. Failed installs, stale
 * pointers, render views that vanish or raise, and frame updates queued on the main queue are
 * covered as well.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <filesystem>
#include <fstream>

#include "tests/webview/SollanceTestSupport.h"

namespace {

using namespace sollancetest;
namespace fs = std::filesystem;

// The page records each mousedown with its client point, each dragenter, and each drop as
// name=contents for every dropped file. Cancelling dragover is what lets the page accept a drop.
// PageLog and WaitForScript read the record joined with '|'.
constexpr const char* kDropPage = R"(<title>drop</title>
<style>html, body { margin: 0; height: 100%; }</style>
<script>
  window.log = [];
  document.addEventListener('mousedown', e => log.push('click ' + e.clientX + ',' + e.clientY));
  document.addEventListener('dragenter', e => log.push('enter'));
  document.addEventListener('dragover', e => e.preventDefault());
  document.addEventListener('drop', async e => {
    e.preventDefault();
    const parts = [];
    for (const f of e.dataTransfer.files) parts.push(f.name + '=' + await f.text());
    log.push('drop ' + parts.join(' '));
  });
</script>)";

// The pasteboard type that marks a drag as the host's own: drags carrying it reach the render view
// rather than the page, and it heads the gateway's registered types.
const ns::PasteboardType kHostType = "PPtrArrayPboardType";

// Prints a pointer as 0x followed by lowercase hex via PRIxPTR, so the expected log lines can be
// built from the same pointers the gateway logs; 32 bytes holds the 18 characters of a 64-bit
// address.
std::string Address(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

// Keeps only drag traffic, meaning selectors starting with "dragging" or containing
// "DragOperation", so that other messages a host view receives cannot disturb the sequence
// comparisons.
std::vector<std::string> Messages(ui::HostView* view) {
    std::vector<std::string> out;
    for (const auto& r : view->ReceivedMessages())
        if (r.message.rfind("dragging", 0) == 0 || r.message.find("DragOperation") != std::string::npos)
            out.push_back(r.message);
    return out;
}

// A render view whose dragging messages raise.
class RaisingRenderView final : public ns::View {
public:
    using ns::View::View;
    // Built and registered once through the function-local static, with the m_View ivar and the
    // five drag selectors. A test stores a GUI object in that ivar before installing a gateway for
    // it.
    static const objc::Class& StaticClass() {
        static const objc::Class& cls = objc::ClassBuilder("GUIRaisingRenderView", &ns::View::StaticClass())
                                            .AddIvar("m_View")
                                            .AddFrameworkMethod("draggingEntered:")
                                            .AddFrameworkMethod("draggingUpdated:")
                                            .AddFrameworkMethod("draggingExited:")
                                            .AddFrameworkMethod("draggingEnded:")
                                            .AddFrameworkMethod("performDragOperation:")
                                            .Register();
        return cls;
    }
    const objc::Class& GetClass() const override { return StaticClass(); }
    // Every override goes through Raise, which always throws, so the comparison in
    // PerformDragOperation never runs and each call only bumps `raised`.
    ns::DragOperation DraggingEntered(ns::DraggingInfo*) override { return Raise(); }
    ns::DragOperation DraggingUpdated(ns::DraggingInfo*) override { return Raise(); }
    void DraggingExited(ns::DraggingInfo*) override { Raise(); }
    void DraggingEnded(ns::DraggingInfo*) override { Raise(); }
    bool PerformDragOperation(ns::DraggingInfo*) override { return Raise() != 0; }
    // Counts calls made into the view; the raising test expects at least four of them during one
    // drag.
    int raised = 0;

private:
    // The count goes up before the throw, so every attempt is counted even though none returns.
    ns::DragOperation Raise() {
        ++raised;
        throw ns::Exception("NSInternalInconsistencyException", "the render view raised");
    }
};

class DragGatewayTest : public SollanceTest {
protected:
    // The order matters: the base setup comes first, then the page is served, the editor is opened
    // and the web view is loaded and awaited, so the page's listeners exist before any click or
    // drag. The pid in the file name keeps concurrent runs apart, and the file's text "dropped
    // text" is what the drop test expects the page to read.
    void SetUp() override {
        SollanceTest::SetUp();
        pages.Add("/drop", kDropPage);
        editor = OpenEditor();
        handle = CreateIn(editor, pages.Url("/drop"));  // window points 10..410, 10..310
        ASSERT_TRUE(WaitForPage(handle, pages.Url("/drop")));
        view = WebViewOf(handle);
        file = (fs::temp_directory_path() / ("gateway-" + std::to_string(getpid()) + ".txt")).string();
        std::ofstream(file) << "dropped text";
    }
    // The base teardown runs first; the file is removed afterwards, and removing a file that is
    // missing just returns false.
    void TearDown() override {
        SollanceTest::TearDown();
        fs::remove(file);
    }
    // Yields "?" when evaluation gives no value, so a failed read cannot pass for an empty log.
    std::string PageLog() { return EvaluateString(view, "log.join('|')").value_or("?"); }

    FakeEditor editor;
    void* handle = nullptr;
    wk::WebView* view = nullptr;
    std::string file;
};

TEST_F(DragGatewayTest, InstallingLaysATransparentGatewayRightAboveTheWebView) {
    auto below = AddHostView(editor.sceneView.get(), Classes().panel, {{0, 0}, {5, 5}});
    editor.sceneView->AddSubview(below.get(), ns::WindowOrderingMode::Below, nullptr);
    auto above = AddHostView(editor.sceneView.get(), Classes().panel, {{500, 0}, {5, 5}});
    LogCapture log;
    void* gateway = TrackGateway(plugin.InstallZorvanDragGateway(handle, editor.sceneObject));
    ASSERT_NE(gateway, nullptr);
    auto* gate = static_cast<ns::View*>(gateway);
    const auto named = [](const ns::View* v) { return v->ClassName() + " (" + Address(v) + ")"; };
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "ZorvanDragGateway: InstallZorvanDragGateway called",
                               "ZorvanDragGateway: wkWebViewPtr: " + Address(handle),
                               "ZorvanDragGateway: guiViewPtr (C++ GUIView): " + Address(editor.sceneObject),
                               "ZorvanDragGateway: Found renderView: " + named(editor.sceneView.get()),
                               "ZorvanDragGateway: wkWebView: " + named(view),
                               "ZorvanDragGateway: parent view: " + named(editor.sceneView.get()),
                               "ZorvanDragGateway: Gateway installed successfully at " + Address(gateway),
                           }));
    EXPECT_EQ(gate->ClassName(), "ZorvanDragGatewayView");
    const auto subviews = editor.sceneView->Subviews();
    // The four subviews are: `below`, sent to the back by the Below ordering, then the web view,
    // the gateway and `above`.
    ASSERT_EQ(subviews.size(), 4u);
    EXPECT_EQ(subviews[1].get(), view);
    EXPECT_EQ(subviews[2].get(), gate) << "directly above the web view";
    EXPECT_EQ(gate->Frame().origin.x, view->Frame().origin.x);
    EXPECT_EQ(gate->Frame().size.width, view->Frame().size.width);
    EXPECT_EQ(gate->Frame().size.height, view->Frame().size.height);
    EXPECT_EQ(gate->GetAutoresizingMask(), view->GetAutoresizingMask());
    EXPECT_EQ(gate->RegisteredDraggedTypes(), (std::vector<std::string>{kHostType, "public.file-url",
                                                                          "NSFilenamesPboardType", "public.url"}));
    EXPECT_FALSE(gate->IsOpaque());
    EXPECT_FALSE(gate->WantsPeriodicDraggingUpdates());
    // A null hit test lets mouse events fall through to the web view, and the click below relies
    // on that.
    EXPECT_EQ(gate->HitTest({50, 50}), nullptr);
    // Without these selectors, the only drag steps the gateway takes part in are the ones checked
    // in the routing tests.
    EXPECT_FALSE(gate->RespondsToSelector(objc::Selector("prepareForDragOperation:")));
    EXPECT_FALSE(gate->RespondsToSelector(objc::Selector("concludeDragOperation:")));

    // The parent grows: the gateway follows as the web view does.
    editor.sceneView->SetFrame({{10, 10}, {600, 460}});
    // The width and height follow the parent's resize because the gateway copied the web view's
    // autoresizing mask.
    EXPECT_EQ(gate->Frame().size.width, view->Frame().size.width);
    EXPECT_EQ(gate->Frame().size.height, view->Frame().size.height);

    // Clicks pass through to the page.
    ASSERT_TRUE(ui::PostClick(editor.window.get(), {60, 70}));
    EXPECT_TRUE(WaitForScript(view, "log.join('|')", "click 50,60"));
}

TEST_F(DragGatewayTest, InstallFailuresAreLoggedAndMakeNothing) {
    struct Case {
        void* webView;
        void* guiView;
        std::string error;
    };
    // In each case the install stops before creating anything, and the error is the last line
    // logged. GuiObject(9) is one for which no NSView is found.
    const Case cases[] = {
        {nullptr, editor.sceneObject, "ZorvanDragGateway: ERROR - wkWebViewPtr is NULL!"},
        {handle, nullptr, "ZorvanDragGateway: ERROR - guiViewPtr is NULL!"},
        {handle, GuiObject(9), "ZorvanDragGateway: ERROR - Could not find NSView for guiViewPtr!"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(plugin.InstallZorvanDragGateway(c.webView, c.guiView), nullptr);
        EXPECT_EQ(log.Lines().back(), c.error);
    }
    // An exception on the way (a web view that cannot be examined) is logged, not thrown.
    log.Clear();
    // When the view cannot be examined, the install catches the exception, logs its message and
    // returns null. Afterwards the scene view still holds only the web view, so no gateway was
    // left behind.
    ui::SetExaminationRaises(view, true);
    EXPECT_EQ(plugin.InstallZorvanDragGateway(handle, editor.sceneObject), nullptr);
    EXPECT_EQ(log.Lines().back(),
              "ZorvanDragGateway: Exception in InstallZorvanDragGateway: the view cannot be examined");
    ui::SetExaminationRaises(view, false);
    ASSERT_EQ(editor.sceneView->Subviews().size(), 1u);

    // Once the web view is detached, the superview check fails and the scene view is left empty.
    view->RemoveFromSuperview();
    log.Clear();
    EXPECT_EQ(plugin.InstallZorvanDragGateway(handle, editor.sceneObject), nullptr);
    EXPECT_EQ(log.Lines().back(), "ZorvanDragGateway: ERROR - WKWebView has no superview!");
    EXPECT_TRUE(editor.sceneView->Subviews().empty());

    // Null gateways are ignored by both calls without logging anything.
    log.Clear();
    plugin.UninstallZorvanDragGateway(nullptr);
    plugin.UpdateDragGatewayFrame(nullptr, 1, 2, 3, 4);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DragGatewayTest, StalePointersReachNothing) {
    // A gateway uninstalled once: moving or uninstalling it again touches no released view.
    void* gateway = plugin.InstallZorvanDragGateway(handle, editor.sceneObject);
    ASSERT_NE(gateway, nullptr);
    plugin.UninstallZorvanDragGateway(gateway);
    LogCapture log;
    plugin.UninstallZorvanDragGateway(gateway);
    plugin.UpdateDragGatewayFrame(gateway, 1, 2, 3, 4);
    // Running the main queue lets any move queued by the stale update happen, so a touch on the
    // released gateway would show up here.
    ui::RunFor(50ms);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(editor.sceneView->Subviews().size(), 1u);

    // A destroyed web view handle is refused like a null one.
    void* other = CreateIn(editor, pages.Url("/drop"), {{0, 0}, {50, 50}});
    ASSERT_NE(other, nullptr);
    plugin.WebView_Destroy(other);
    log.Clear();
    // A destroyed handle fails with the same error as a null one.
    EXPECT_EQ(plugin.InstallZorvanDragGateway(other, editor.sceneObject), nullptr);
    EXPECT_EQ(log.Lines().back(), "ZorvanDragGateway: ERROR - wkWebViewPtr is NULL!");
}

TEST_F(DragGatewayTest, TheHostsOwnDragsGoToTheRenderViewAllOthersToThePage) {
    ASSERT_NE(TrackGateway(plugin.InstallZorvanDragGateway(handle, editor.sceneObject)), nullptr);
    ui::HostView* render = editor.sceneView.get();
    const std::vector<std::string> toRender = {"draggingEntered:", "draggingUpdated:", "performDragOperation:",
                                               "draggingEnded:"};
    const std::vector<std::vector<ns::PasteboardItem>> hostDrags = {
        {ns::PasteboardItem::WithString(kHostType, "objects")},
        {ns::PasteboardItem::WithString(kHostType, "objects"), ns::PasteboardItem::FileURL(file)},
    };
    // A host drag, whether alone or alongside a file, is taken by the gateway, which answers copy
    // and passes entered, updated, perform and ended to the render view in that order.
    for (const auto& items : hostDrags) {
        render->ClearReceivedMessages();
        // Deactivating first means IsActive afterwards tells whether the gateway brought the
        // application forward.
        ui::DeactivateApplication();
        ui::DragSession drag(items);
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationCopy);
        EXPECT_EQ(static_cast<void*>(drag.Destination()), gateways.back());
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {120, 110}), ns::kDragOperationCopy);
        EXPECT_TRUE(drag.Drop());
        EXPECT_EQ(Messages(render), toRender) << items.size() << " items";
        EXPECT_FALSE(ns::Application::Shared()->IsActive()) << "not brought forward for the host's drags";
    }
    // The render view's own answer stands, none included.
    render->SetDragOperation(ns::kDragOperationNone);
    {
        // The gateway returns the render view's none unchanged, and the drop is then refused.
        ui::DragSession refused(hostDrags[0]);
        EXPECT_EQ(refused.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationNone);
        EXPECT_FALSE(refused.Drop());
    }
    // Gives the page time to log any event that leaked through before its log is checked to be
    // empty.
    ui::RunFor(300ms);
    EXPECT_EQ(PageLog(), "") << "the page saw none of them";

    // A file from another application: the page gets it, the application comes forward.
    render->ClearReceivedMessages();
    ui::DeactivateApplication();
    // A drag with only a file lacks the host type, so it goes to the page, which logs enter and
    // then drop as file name=contents, while the render view receives nothing.
    ui::DragSession drag({ns::PasteboardItem::FileURL(file)});
    EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationCopy) << "copy while the page decides";
    EXPECT_TRUE(ns::Application::Shared()->IsActive());
    EXPECT_TRUE(BoolForKey(static_cast<ns::View*>(gateways.back()), "isForwardingToWebView"));
    EXPECT_EQ(drag.MoveTo(editor.window.get(), {110, 110}), ns::kDragOperationCopy);
    EXPECT_TRUE(drag.Drop());
    EXPECT_TRUE(WaitForScript(view, "log.join('|')", "enter|drop " + fs::path(file).filename().string() +
                                                          "=dropped text"));
    EXPECT_TRUE(Messages(render).empty());
}

// The render view here is tied to GuiObject(5) and sits in the panel at 580,10, so that it can be
// removed without touching the scene view.
TEST_F(DragGatewayTest, ViewsThatWentAwayOrRaiseAreNoDestination) {
    // A render view of its own beside the web view's parent, so that it can go away.
    void* renderObject = GuiObject(5);
    ns::Ref<ui::HostView> extra =
        AddHostView(editor.panel.get(), Classes().renderView, {{580, 10}, {100, 100}}, renderObject);
    void* gateway = TrackGateway(plugin.InstallZorvanDragGateway(handle, renderObject));
    ASSERT_NE(gateway, nullptr);
    const std::vector<ns::PasteboardItem> hostDrag = {ns::PasteboardItem::WithString(kHostType, "objects")};
    {
        ui::DragSession drag(hostDrag);
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationCopy);
        // A cancelled drag gives the render view entered, exited and ended, with no update or
        // perform.
        drag.Cancel();
        EXPECT_EQ(Messages(extra.get()), (std::vector<std::string>{"draggingEntered:", "draggingExited:",
                                                                    "draggingEnded:"}));
    }
    // The weak reference proves the render view was freed and not merely detached. After that,
    // host drags get none and their drop is refused.
    ns::Weak<ui::HostView> gone(extra.get());
    extra->RemoveFromSuperview();
    extra = nullptr;
    ASSERT_FALSE(gone.Lock()) << "the host freed its render view";
    LogCapture log;
    {
        ui::DragSession drag(hostDrag);
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationNone);
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {110, 100}), ns::kDragOperationNone);
        EXPECT_FALSE(drag.Drop());
    }

    // A render view that raises: nothing breaks and nothing is said.
    Uninstall(gateway);
    void* raisingObject = GuiObject(6);
    auto raising = ns::MakeRef<RaisingRenderView>(cg::Rect{{580, 200}, {100, 100}});
    // Storing raisingObject in m_View lets the install for that object find this view.
    ui::SetIvar(raising.get(), "m_View", reinterpret_cast<uintptr_t>(raisingObject));
    editor.panel->AddSubview(raising.get());
    void* raisingGateway = TrackGateway(plugin.InstallZorvanDragGateway(handle, raisingObject));
    ASSERT_NE(raisingGateway, nullptr);
    log.Clear();
    {
        ui::DragSession drag(hostDrag);
        EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationNone);
        EXPECT_EQ(static_cast<void*>(drag.Destination()), raisingGateway) << "the topmost gateway";
        // Calling perform directly on the gateway returns false, even though the render view
        // throws.
        EXPECT_EQ(static_cast<ns::View*>(raisingGateway)->PerformDragOperation(drag.Info()), false);
        EXPECT_FALSE(drag.Drop());
    }
    EXPECT_GE(raising->raised, 4);
    EXPECT_TRUE(log.Lines().empty());

    // The web view destroyed under its gateway: other drags are still answered "copy",
    // and their drop is refused.
    plugin.WebView_Destroy(handle);
    ui::DeactivateApplication();
    ui::DragSession drag({ns::PasteboardItem::FileURL(file)});
    EXPECT_EQ(drag.MoveTo(editor.window.get(), {100, 100}), ns::kDragOperationCopy);
    EXPECT_TRUE(ns::Application::Shared()->IsActive());
    EXPECT_EQ(drag.MoveTo(editor.window.get(), {110, 100}), ns::kDragOperationCopy);
    EXPECT_FALSE(drag.Drop());
}

TEST_F(DragGatewayTest, FrameUpdatesWaitForTheMainQueue) {
    void* gateway = plugin.InstallZorvanDragGateway(handle, editor.sceneObject);
    ASSERT_NE(gateway, nullptr);
    auto* gate = static_cast<ns::View*>(gateway);
    const cg::Rect installed = gate->Frame();
    // Both updates are queued on the main queue, so the frame stays as installed until RunFor, and
    // then the later update, 5,6,70,80, is the one that stands.
    plugin.UpdateDragGatewayFrame(gateway, 1, 2, 30, 40);
    plugin.UpdateDragGatewayFrame(gateway, 5, 6, 70, 80);
    EXPECT_EQ(gate->Frame().size.width, installed.size.width) << "not before the main queue runs";
    ui::RunFor(50ms);
    EXPECT_EQ(gate->Frame().origin.x, 5);
    EXPECT_EQ(gate->Frame().origin.y, 6);
    EXPECT_EQ(gate->Frame().size.width, 70);
    EXPECT_EQ(gate->Frame().size.height, 80) << "in the order they were made";

    // Moved, then uninstalled at once: the move still runs, on the removed gateway,
    // which goes away after it.
    ns::Weak<ns::View> weak(gate);
    LogCapture log;
    // Uninstall logs its two lines and detaches the gateway at once. The queued move keeps a
    // reference, so the weak lock still succeeds on a view with no superview.
    plugin.UpdateDragGatewayFrame(gateway, 9, 9, 99, 99);
    plugin.UninstallZorvanDragGateway(gateway);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ZorvanDragGateway: Uninstalling gateway at " + Address(gateway),
                                                     "ZorvanDragGateway: Gateway uninstalled"}));
    ns::Ref<ns::View> pending = weak.Lock();
    ASSERT_TRUE(pending) << "held by the pending move";
    EXPECT_EQ(pending->Superview(), nullptr);
    ui::RunFor(50ms);
    EXPECT_EQ(pending->Frame().size.width, 99);
    // A retain count of one is the `pending` reference alone; once it is cleared, the gateway is
    // freed.
    EXPECT_EQ(pending->RetainCount(), 1) << "the move's task let go of it";
    pending = nullptr;
    EXPECT_FALSE(weak.Lock());
    for (const auto& sub : editor.sceneView->Subviews()) EXPECT_NE(sub.get(), gate);
}

}  // namespace
