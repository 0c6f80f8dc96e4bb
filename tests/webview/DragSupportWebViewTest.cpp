/*
 * Tests how the plug-in's web view handles keyboard capture, focus, the inspector, drag keep-alive
 * and file inputs inside a fake editor window. Each test opens an editor through the SollanceTest
 * fixture and creates a web view from a page the fixture serves. Most tests wait for that page to
 * load before posting real clicks, keys and drags. They then read the view's state by key
 * (commandKeyCaptureEnabled, the two event monitors, dragKeepAliveTimer, inspector) or read back
 * script results. PassedKeys tells a taken key from a passed one by whether its count moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/RunLoop.h"
#include "tests/webview/SollanceTestSupport.h"

namespace {

using namespace sollancetest;
namespace fs = std::filesystem;

// Counting paste events in window.pastes lets each taken Command+V be checked by number.
// Cancelling dragover and drop makes the page a drop target.
constexpr const char* kFieldPage = R"(<title>field</title>
<style>html, body { margin: 0; height: 100%; }</style>
<input id="field" style="position:absolute;left:0;top:0;width:300px;height:40px">
<script>
  window.pastes = 0;
  document.addEventListener('paste', () => pastes++);
  document.addEventListener('dragover', e => e.preventDefault());
  document.addEventListener('drop', e => e.preventDefault());
</script>)";

// On each change the page stores the comma-joined file names under the input's id. A cancelled
// panel fires no change, so the earlier entry stays.
constexpr const char* kFilesPage = R"(<title>files</title>
<style>html, body { margin: 0; height: 100%; }</style>
<input id="many" type="file" multiple style="position:absolute;left:0;top:0;width:200px;height:30px">
<input id="one" type="file" style="position:absolute;left:0;top:60px;width:200px;height:30px">
<script>
  window.chosen = {};
  for (const input of document.querySelectorAll('input'))
    input.addEventListener('change', e => chosen[e.target.id] = Array.from(e.target.files).map(f => f.name).join(','));
</script>)";

// Sees the key-downs that the plug-in's monitor let through: monitors run in the order
// they were added, and the web view's came first.
struct PassedKeys {
    PassedKeys() {
        // Returning the event unchanged lets it go on to later handling; the count is the only
        // side effect. The token is kept so the destructor removes exactly this monitor.
        token = ns::Event::AddLocalMonitorForEventsMatchingMask(ns::kEventMaskKeyDown, [this](ns::Event* event) {
            ++count;
            return event;
        });
    }
    // The monitor's block captures this, so it must be removed before the object goes away.
    ~PassedKeys() { ns::Event::RemoveMonitor(token.get()); }
    int count = 0;
    ns::Ref<ns::Object> token;
};

class DragSupportWebViewTest : public SollanceTest {
protected:
    // Both pages are registered before any test body runs, so pages.Url for "/field" and "/files"
    // works in every test.
    void SetUp() override {
        SollanceTest::SetUp();
        pages.Add("/field", kFieldPage);
        pages.Add("/files", kFilesPage);
    }
    // Reads the flag the tests treat as "Command+V will be taken by the plug-in".
    bool Capturing(void* handle) { return BoolForKey(WebViewOf(handle), "commandKeyCaptureEnabled"); }
};

TEST_F(DragSupportWebViewTest, CommandVAloneIsTakenAsAPasteAfterAClickInTheView) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/field"));  // window points 10..410, 10..310
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/field")));
    wk::WebView* view = WebViewOf(handle);
    ui::SetClipboardText("from the host");
    // The point (30,30) is (20,20) in the view at offset 10, inside the field's 300 by 40 box.
    ASSERT_TRUE(ui::PostClick(editor.window.get(), {30, 30}));  // into the field
    ASSERT_TRUE(WaitForScript(view, "document.activeElement.id", "field"));
    EXPECT_TRUE(Capturing(handle));
    EXPECT_EQ(editor.window->FirstResponder(), view);
    PassedKeys passed;

    struct Case {
        const char* key;
        ns::EventModifierFlags modifiers;
        ui::KeySide side;
        bool taken;
    };
    const ns::EventModifierFlags command = ns::kEventModifierFlagCommand;
    // Only plain Command with "v" is taken, whichever side key is used. Adding Shift, Option,
    // Control or Caps Lock, using another letter, or leaving out Command lets the key pass. The
    // three taken rows give three pastes.
    const Case cases[] = {
        {"v", command, ui::KeySide::Left, true},
        {"v", command, ui::KeySide::Right, true},  // device bits do not matter
        {"v", command, ui::KeySide::Left, true},   // every press again
        {"v", command | ns::kEventModifierFlagShift, ui::KeySide::Left, false},
        {"v", command | ns::kEventModifierFlagOption, ui::KeySide::Left, false},
        {"v", command | ns::kEventModifierFlagControl, ui::KeySide::Left, false},
        {"b", command, ui::KeySide::Left, false},
        {"v", 0, ui::KeySide::Left, false},
        {"v", command | ns::kEventModifierFlagCapsLock, ui::KeySide::Left, false},
    };
    int pastes = 0;
    for (const Case& c : cases) {
        const int before = passed.count;
        // Modifiers are printed in hex so a failing row shows its flag bits.
        ASSERT_TRUE(ui::PostKey(editor.window.get(), c.key, c.modifiers, c.side)) << c.key << std::hex << c.modifiers;
        // A taken key was swallowed by the plug-in's monitor, so PassedKeys never saw it and its
        // count is unchanged.
        EXPECT_EQ(passed.count == before, c.taken) << c.key << " " << std::hex << c.modifiers;
        if (!c.taken) continue;
        ++pastes;
        // Waiting for the page's counter to reach the running total makes each paste land before
        // the next key is posted.
        EXPECT_TRUE(WaitForScript(view, "String(pastes)", std::to_string(pastes)));
    }
    // "from the host" is 13 characters, so the first 39 characters of the field hold exactly the
    // three taken pastes.
    EXPECT_TRUE(WaitForScript(view, "document.getElementById('field').value.slice(0, 39)",
                              "from the hostfrom the hostfrom the host"));
    // Capture survives the whole run of keys, taken or passed.
    EXPECT_TRUE(Capturing(handle));
}

TEST_F(DragSupportWebViewTest, EachClickDecidesWhetherTheShortcutIsTaken) {
    FakeEditor editor = OpenEditor();
    auto other = ui::CreateHostWindow("Other", {{860, 40}, {300, 200}});
    void* handle = CreateIn(editor, pages.Url("/field"), {{0, 0}, {300, 200}});  // window 10..310, 10..210
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/field")));
    wk::WebView* view = WebViewOf(handle);
    PassedKeys passed;
    // True when the key never reached PassedKeys, that is, the plug-in took it.
    auto commandVTaken = [&](ns::Window* window) {
        const int before = passed.count;
        EXPECT_TRUE(ui::PostKey(window, "v", ns::kEventModifierFlagCommand));
        return passed.count == before;
    };
    // The view covers window points 10..310 by 10..210, so (100,100) falls on it and (700,100)
    // falls on another view of the editor window.
    const cg::Point inside{100, 100}, outside{700, 100};

    ASSERT_TRUE(ui::PostClick(editor.window.get(), inside));
    EXPECT_TRUE(Capturing(handle));
    EXPECT_TRUE(commandVTaken(editor.window.get()));
    // Capture follows where the click lands, not the first responder. The view keeps focus yet
    // stops taking Command+V.
    ASSERT_TRUE(ui::PostClick(editor.window.get(), outside));  // the inspector view, same window
    EXPECT_FALSE(Capturing(handle));
    EXPECT_EQ(editor.window->FirstResponder(), view) << "the click elsewhere took no focus";
    EXPECT_FALSE(commandVTaken(editor.window.get()));

    ASSERT_TRUE(ui::PostClick(editor.window.get(), inside));
    ASSERT_TRUE(ui::PostClick(other.get(), {50, 50}));  // another window's click changes nothing
    EXPECT_TRUE(Capturing(handle));
    // Capture is still on, but a key posted to another window is not taken.
    EXPECT_FALSE(commandVTaken(other.get())) << "typed in another window";
    ASSERT_TRUE(ui::PostClick(editor.window.get(), outside));
    ASSERT_TRUE(ui::PostClick(other.get(), {50, 50}));
    EXPECT_FALSE(Capturing(handle));

    // A middle click inside turns capture on without focusing; a right click focuses.
    ASSERT_TRUE(editor.window->MakeFirstResponder(nullptr));
    // First responder was cleared just before, so the next check shows the right click, and not
    // some earlier focus, gives the view first responder.
    ASSERT_TRUE(ui::PostClick(editor.window.get(), inside, 2));
    EXPECT_TRUE(Capturing(handle));
    EXPECT_NE(editor.window->FirstResponder(), view);
    ASSERT_TRUE(ui::PostClick(editor.window.get(), inside, 1));
    EXPECT_EQ(editor.window->FirstResponder(), view);

    // Hidden, a click on its place turns capture off.
    plugin.WebView_SetHidden(handle, true);
    // Hidden, the view no longer counts as under the point, even though the click lands where it
    // sits.
    ASSERT_TRUE(ui::PostClick(editor.window.get(), inside));
    EXPECT_FALSE(Capturing(handle));
    plugin.WebView_SetHidden(handle, false);

    // Without a superview (a window's content view) the point test says no.
    auto bare = ui::CreateHostWindow("Bare", {{860, 300}, {300, 200}});
    // As a content view the web view has no superview, so after Focus turns capture on, a click
    // over it still turns capture off.
    bare->SetContentView(view);
    plugin.WebView_Focus(handle);
    EXPECT_TRUE(Capturing(handle));
    ASSERT_TRUE(ui::PostClick(bare.get(), {100, 100}, 2));
    EXPECT_FALSE(Capturing(handle));
    bare->SetContentView(nullptr);
    // Puts the view back under the editor's scene view, which the superview check then confirms.
    plugin.WebView_UpdateParentAndFrame(handle, editor.sceneObject, 0, 0, 300, 200);
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
}

TEST_F(DragSupportWebViewTest, FocusNeedsAWindowAndTheMonitorsFollowIt) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/field"));
    wk::WebView* view = WebViewOf(handle);
    // While the view sits in a window, both monitors are installed.
    ASSERT_NE(view->ValueForKey("keyEventMonitor"), nullptr);
    ASSERT_NE(view->ValueForKey("mouseEventMonitor"), nullptr);
    plugin.WebView_Focus(handle);
    ASSERT_TRUE(Capturing(handle));

    // Leaving its superview removes both monitors and turns capture off.
    view->RemoveFromSuperview();
    EXPECT_EQ(view->ValueForKey("keyEventMonitor"), nullptr);
    EXPECT_EQ(view->ValueForKey("mouseEventMonitor"), nullptr);
    EXPECT_FALSE(Capturing(handle));
    // With the application inactive and no window for the view, Focus must not activate the
    // application.
    ui::DeactivateApplication();
    plugin.WebView_Focus(handle);
    EXPECT_FALSE(ns::Application::Shared()->IsActive()) << "no window: nothing is brought forward";
    EXPECT_FALSE(Capturing(handle));

    // Reparenting reinstalls both monitors. Focus then activates the application, makes the editor
    // window key and the view first responder, and turns capture on.
    plugin.WebView_UpdateParentAndFrame(handle, editor.sceneObject, 0, 0, 300, 200);
    EXPECT_NE(view->ValueForKey("keyEventMonitor"), nullptr);
    EXPECT_NE(view->ValueForKey("mouseEventMonitor"), nullptr);
    plugin.WebView_Focus(handle);
    EXPECT_TRUE(ns::Application::Shared()->IsActive());
    EXPECT_TRUE(editor.window->IsKeyWindow());
    EXPECT_EQ(editor.window->FirstResponder(), view);
    EXPECT_TRUE(Capturing(handle));
}

TEST_F(DragSupportWebViewTest, TheInspectorOpensEachTimeAndFailsGently) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/field"));
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/field")));
    wk::WebView* view = WebViewOf(handle);
    LogCapture log;
    // When showing raises, the plug-in logs the failure and does not keep the inspector under the
    // "inspector" key.
    ui::SetFaults(Faults([](ui::Faults& f) { f.inspectorShowRaises = true; }));
    plugin.WebView_ShowInspector(handle);
    EXPECT_EQ(view->ValueForKey("inspector"), nullptr) << "an inspector that raised is not kept";
    // When no inspector exists, the plug-in logs only that it is not available.
    ui::SetFaults(Faults([](ui::Faults& f) { f.inspectorMissing = true; }));
    plugin.WebView_ShowInspector(handle);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Sollance: Failed to open inspector: the inspector could not be shown",
                                                     "Sollance: Inspector not available"}));

    // With faults cleared and the log reset, each call opens the inspector and logs it, so two
    // calls give two identical lines.
    ui::SetFaults({});
    log.Clear();
    plugin.WebView_ShowInspector(handle);
    plugin.WebView_ShowInspector(handle);
    EXPECT_EQ(log.Lines(), std::vector<std::string>(2, "Sollance: Web Inspector opened"));
    auto* inspector = dynamic_cast<wk::Inspector*>(view->ValueForKey("inspector"));
    ASSERT_NE(inspector, nullptr);
    // Both keys return the same inspector object.
    EXPECT_EQ(inspector, view->ValueForKey("_inspector"));
    EXPECT_TRUE(ui::RunUntil([&] { return inspector->IsVisible(); }, 20s));
}

// Counts the ticks of a timer that fires only in the default run loop mode.
class TickCounter final : public ns::Object {
public:
    // The class is built once, in a function-local static, so the timer's "tick:" selector finds a
    // method. The method casts self back to TickCounter and increments ticks.
    static const objc::Class& StaticClass() {
        static const objc::Class& cls =
            objc::ClassBuilder("TickCounter", &ns::Object::StaticClass())
                .AddMethod("tick:",
                           [](ns::Object* self, ns::Object*) -> ns::Object* {
                               ++dynamic_cast<TickCounter&>(*self).ticks;
                               return nullptr;
                           })
                .Register();
        return cls;
    }
    const objc::Class& GetClass() const override { return StaticClass(); }
    int ticks = 0;
};

TEST_F(DragSupportWebViewTest, ADragOverTheViewKeepsTheDefaultModeServiced) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/field"));  // window 10..410, 10..310
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/field")));
    wk::WebView* view = WebViewOf(handle);
    auto counter = ns::MakeRef<TickCounter>();
    // A repeating 0.01 second timer added only in the default mode ticks only while the main loop
    // runs in that mode. 300 ms could give up to 30 ticks.
    ns::Ref<ns::Timer> ticking =
        ns::Timer::TimerWithTimeInterval(0.01, counter.get(), objc::Selector("tick:"), nullptr, true);
    ns::RunLoop::Main().AddTimer(ticking.get(), ns::kDefaultRunLoopMode);
    // Runs the loop for the span and returns how many ticks happened during it.
    auto ticksDuring = [&](std::chrono::milliseconds span) {
        const int before = counter->ticks;
        ui::RunFor(span);
        return counter->ticks - before;
    };
    // A real file with content gives the file-URL drag something the view accepts.
    const std::string path = (fs::temp_directory_path() / "sollance-keepalive.txt").string();
    std::ofstream(path) << "x";

    {
        // Over a host view: the drag's tracking mode starves the default mode.
        ui::DragSession drag({ns::PasteboardItem::WithString("PPtrArrayPboardType", "objects")});
        // (500,100) is beyond the view's 10..410 span, so the scene view gets the drag and the
        // timer gets no ticks.
        drag.MoveTo(editor.window.get(), {500, 100});
        ASSERT_EQ(drag.Destination(), editor.sceneView.get());
        EXPECT_EQ(ticksDuring(300ms), 0);
        drag.Cancel();
    }

    // The application is deactivated first, so the activation check below shows the drag over the
    // view brought it forward.
    ui::DeactivateApplication();
    ui::DragSession drag({ns::PasteboardItem::FileURL(path)});
    drag.MoveTo(editor.window.get(), {100, 100});
    ASSERT_EQ(drag.Destination(), view);
    EXPECT_TRUE(ns::Application::Shared()->IsActive());
    ns::Object* timer = view->ValueForKey("dragKeepAliveTimer");
    ASSERT_NE(timer, nullptr);
    // More than 3 ticks in 300 ms shows the keep-alive timer keeps the default mode serviced
    // during the drag.
    EXPECT_GT(ticksDuring(300ms), 3);
    // Entering again while the drag hovers reuses the running timer instead of adding one.
    view->DraggingEntered(drag.Info());  // entered again while it hovers
    EXPECT_EQ(view->ValueForKey("dragKeepAliveTimer"), timer) << "no second timer";

    // Leaving the view stops the timer, and the default mode starves again.
    drag.MoveTo(editor.window.get(), {700, 100});  // off the view: exited
    EXPECT_EQ(view->ValueForKey("dragKeepAliveTimer"), nullptr);
    EXPECT_EQ(ticksDuring(300ms), 0);
    drag.MoveTo(editor.window.get(), {100, 100});
    EXPECT_NE(view->ValueForKey("dragKeepAliveTimer"), nullptr);
    // Moves are repeated until the page answers with copy, so the drop is only tried once the page
    // accepts it.
    ASSERT_TRUE(ui::RunUntil([&] { return drag.MoveTo(editor.window.get(), {110, 100}) == ns::kDragOperationCopy; }, 10s));
    // A completed drop also clears the timer.
    EXPECT_TRUE(drag.Drop());
    EXPECT_EQ(view->ValueForKey("dragKeepAliveTimer"), nullptr);

    // Taken out of its parent while a drag hovers: no timer, no monitors.
    ui::DragSession again({ns::PasteboardItem::FileURL(path)});
    again.MoveTo(editor.window.get(), {100, 100});
    ASSERT_NE(view->ValueForKey("dragKeepAliveTimer"), nullptr);
    // Removing the view mid-drag clears the timer along with both monitors.
    view->RemoveFromSuperview();
    EXPECT_EQ(view->ValueForKey("dragKeepAliveTimer"), nullptr);
    EXPECT_EQ(view->ValueForKey("keyEventMonitor"), nullptr);
    EXPECT_EQ(view->ValueForKey("mouseEventMonitor"), nullptr);
    again.Cancel();
    // Invalidating stops the repeating timer from firing into the counter after the test.
    ticking->Invalidate();
    fs::remove(path);
}

TEST_F(DragSupportWebViewTest, FileInputsAskTheOpenPanel) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/files"));  // window 10..410, 10..310
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/files")));
    wk::WebView* view = WebViewOf(handle);
    // The process id in the folder name keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("sollance-files-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";

    struct Case {
        cg::Point input;
        const char* id;
        bool ok;
        bool multiple;
        std::string chosen;
    };
    // The panel answers a, b and the folder each time. The folder is left out because directories
    // cannot be chosen. The single input keeps only a.txt. The cancelled third row leaves the
    // first row's "a.txt,b.txt" in place. (30,25) is view point (20,15) in "many" and (30,85) is
    // (20,75) in "one".
    const Case cases[] = {
        {{30, 25}, "many", true, true, "a.txt,b.txt"},  // the folder cannot be chosen
        {{30, 85}, "one", true, false, "a.txt"},
        {{30, 25}, "many", false, true, "a.txt,b.txt"},  // cancelled: the page keeps what it had
    };
    for (const Case& c : cases) {
        // Queues the answer the next open panel will give, with the files offered.
        ui::AnswerNextOpenPanel(c.ok, {a, b, dir.string()});
        // A one-shot listener flags the change this click causes, independent of earlier rows.
        Evaluate(view, "window.changed = false; document.getElementById('" + std::string(c.id) +
                           "').addEventListener('change', () => changed = true, {once: true})");
        ASSERT_TRUE(ui::PostClick(editor.window.get(), c.input));
        // A cancel fires no change, so in that case the test waits for the panel's record to show
        // it was not answered OK.
        if (c.ok)
            ASSERT_TRUE(WaitForScript(view, "String(changed)", "true")) << c.id;
        else
            ASSERT_TRUE(ui::RunUntil([&] { return !ui::LastOpenPanel()->answeredOK; }, 10s));
        const auto record = ui::LastOpenPanel();
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->canChooseFiles);
        EXPECT_FALSE(record->canChooseDirectories);
        EXPECT_TRUE(record->resolvesAliases);
        EXPECT_EQ(record->allowsMultipleSelection, c.multiple) << c.id;
        // Gives any late change time to land before the stored names are read.
        ui::RunFor(200ms);
        EXPECT_EQ(EvaluateString(view, std::string("chosen.") + c.id), c.chosen) << c.id;
    }
    fs::remove_all(dir);
}

}  // namespace
