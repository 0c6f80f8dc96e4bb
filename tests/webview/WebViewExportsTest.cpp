/*
 * Exercises the plug-in's exported WebView_* functions through the SollanceTest fixture, which
 * loads the plug-in and destroys every tracked handle at teardown. Each test opens a FakeEditor,
 * creates web views in its scene view by view-object address or by window title, and checks the
 * resulting view tree, layer, preferences, delegates and the exact "Sollance: " lines captured by
 * LogCapture. Faults are injected with ui::SetFaults to reach the preference and creation error
 * paths. The later tests cover bad handles, the rules of WebView_HasValidContent, per-view
 * navigation failure with a shared delegate, reparenting, and how scripts are run and logged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/webview/SollanceTestSupport.h"

namespace {

using namespace sollancetest;

// Serves two static pages before each test; their titles A and B are read back later through
// document.title and used to tell history steps apart.
class WebViewExportsTest : public SollanceTest {
protected:
    void SetUp() override {
        SollanceTest::SetUp();
        pages.Add("/a", "<title>A</title><body>page a</body>");
        pages.Add("/b", "<title>B</title><body>page b</body>");
    }
};

// Exact field-by-field equality with no tolerance; this works here because every test frame uses
// small whole numbers, which survive the float arguments unchanged.
bool SameRect(cg::Rect a, cg::Rect b) {
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
           a.size.height == b.size.height;
}

// Copies raw pointers out of the subview list so order can be checked by identity, with back()
// being the topmost subview; they stay valid only while the parent keeps those subviews.
std::vector<ns::View*> SubviewsOf(ns::View* view) {
    std::vector<ns::View*> out;
    for (const auto& sub : view->Subviews()) out.push_back(sub.get());
    return out;
}

// The create finds the host view whose m_View ivar holds the scene object's address (set by
// AddHostView) and attaches the web view there as its topmost child, with the given frame.
TEST_F(WebViewExportsTest, CreateByViewObjectAttachesAConfiguredWebViewAndLogsEachStep) {
    FakeEditor editor = OpenEditor();
    // Started after OpenEditor, so the editor's own setup output is not counted; Lines() keeps
    // only lines that begin with the plug-in's prefixes.
    LogCapture log;
    void* handle = CreateIn(editor, pages.Url("/a"), {{10, 20}, {300, 200}});
    ASSERT_NE(handle, nullptr);
    wk::WebView* view = WebViewOf(handle);
    EXPECT_EQ(view->ClassName(), "DragSupportWebView");
    EXPECT_TRUE(view->IsKindOfClass(wk::WebView::StaticClass()));
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
    EXPECT_EQ(SubviewsOf(editor.sceneView.get()).back(), view) << "the topmost subview";
    EXPECT_TRUE(SameRect(view->Frame(), {{10, 20}, {300, 200}}));

    ASSERT_TRUE(view->WantsLayer());
    EXPECT_TRUE(view->GetLayer()->IsOpaque());
    EXPECT_EQ(view->GetLayer()->BackgroundColor(), ns::Color::White());
    EXPECT_EQ(view->GetLayer()->ZPosition(), 1000.0);
    EXPECT_EQ(view->GetAutoresizingMask(), 18u);
    EXPECT_FALSE(view->IsHidden());
    const wk::Preferences::Values& prefs = view->Configuration()->GetPreferences()->GetValues();
    EXPECT_TRUE(prefs.developerExtrasEnabled);
    EXPECT_TRUE(prefs.allowsInlineMediaPlayback);
    EXPECT_TRUE(prefs.javaScriptCanOpenWindowsAutomatically);
    EXPECT_FALSE(view->Configuration()->SuppressesIncrementalRendering());
    // The web view acts as its own UI delegate, while the navigation delegate is a separate object
    // reached through the "navDelegate" key.
    EXPECT_EQ(view->GetUIDelegate().get(), dynamic_cast<wk::UIDelegate*>(view));
    EXPECT_NE(view->ValueForKey("navDelegate"), nullptr);
    EXPECT_EQ(view->GetNavigationDelegate().get(), view->ValueForKey("navDelegate"));
    EXPECT_EQ(view->RegisteredDraggedTypes(),
              (std::vector<std::string>{"public.file-url", "public.url", "NSFilenamesPboardType"}));

    const std::string parent = editor.sceneView->Description();
    // Lines() drops any line without the prefix, so a value printed over several lines keeps only
    // its first line, which is why the last expected line ends at "(".
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Sollance: Created DragSupportWebView at frame: {{10, 20}, {300, 200}}",
                               "Sollance: Adding webView to parent view: " + parent,
                               "Sollance: viewDidMoveToSuperview called, superview: " + parent,
                               "Sollance: WebView added to superview, registeredDraggedTypes: (",
                           }));
    EXPECT_TRUE(editor.sceneView->NeedsDisplay());
    EXPECT_TRUE(WaitForPage(handle, pages.Url("/a")));
    EXPECT_TRUE(plugin.WebView_ValidateHandle(handle));
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle));

    // Texts that give no page: the web view is made and loads nothing.
    for (const char* url : {static_cast<const char*>(nullptr), "", "not a url", "http://127.0.0.1/\xff"}) {
        // Null, empty, non-URL and invalid-byte texts each still give a tracked web view; the 100
        // ms run lets any load start before URL() is checked to be empty.
        void* blank = Track(plugin.WebView_Create(editor.sceneObject, url, 0, 0, 100, 100));
        ASSERT_NE(blank, nullptr);
        ui::RunFor(100ms);
        EXPECT_FALSE(WebViewOf(blank)->URL()) << (url ? url : "(null)");
        EXPECT_FALSE(plugin.WebView_HasValidContent(blank));
        EXPECT_EQ(WebViewOf(blank)->ValueForKey("navDelegate"), view->ValueForKey("navDelegate")) << "one delegate";
    }

    // Cleared so the blank creates above do not count; an address no host view holds, and null,
    // both answer null without logging anything.
    log.Clear();
    EXPECT_EQ(plugin.WebView_Create(GuiObject(9), pages.Url("/a").c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_EQ(plugin.WebView_Create(nullptr, pages.Url("/a").c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

// An unknown title logs two error lines and answers null. A known title reaches the same render
// view that the object lookup finds, but the view gets no opaque white layer and no creation log
// of its own.
TEST_F(WebViewExportsTest, CreateByWindowTitlePlacesAPlainWebViewInTheRenderView) {
    FakeEditor editor = OpenEditor("Zorvan Editor");
    LogCapture log;
    EXPECT_EQ(plugin.WebView_CreateByWindowTitle("Nope", pages.Url("/a").c_str(), 0, 0, 10, 10), nullptr);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Sollance: \u274C ERROR - No window found with title: Nope",
                                                     "Sollance: Failed to find parent NSView for window: Nope"}));

    log.Clear();
    void* handle = Track(plugin.WebView_CreateByWindowTitle("Zorvan Editor", pages.Url("/b").c_str(), 5, 5, 200, 150));
    ASSERT_NE(handle, nullptr);
    wk::WebView* view = WebViewOf(handle);
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
    // Only the view's own notice: the create itself says nothing.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Sollance: viewDidMoveToSuperview called, superview: " +
                                                    editor.sceneView->Description()});
    ASSERT_TRUE(view->WantsLayer());
    EXPECT_FALSE(view->GetLayer()->IsOpaque());
    EXPECT_FALSE(view->GetLayer()->BackgroundColor());
    EXPECT_EQ(view->GetLayer()->ZPosition(), 1000.0);
    EXPECT_EQ(view->GetAutoresizingMask(), 18u);
    EXPECT_TRUE(view->Configuration()->GetPreferences()->GetValues().developerExtrasEnabled);
    EXPECT_TRUE(WaitForPage(handle, pages.Url("/b")));
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle));
}

// Each case makes one preference key raise when set. The test then checks whether a handle comes
// back, what the first captured line starts with, and which preferences ended up set.
TEST_F(WebViewExportsTest, PreferenceAndCreationFaults) {
    FakeEditor editor = OpenEditor();
    struct Case {
        const char* raisingKey;
        bool created;
        bool inlineMedia;
        bool openWindows;
        std::string line;  // the first the create logs
    };
    // A prefix only: the rest of the exception text is not fixed, and cases are matched with a
    // starts-with test.
    const std::string warning = "Sollance: Warning setting preferences: [<WKPreferences> setValue:forUndefinedKey:]";
    const Case cases[] = {
        // The first guarded key raising leaves the second unset; creation goes on.
        {"allowsInlineMediaPlayback", true, false, false, warning},
        {"javaScriptCanOpenWindowsAutomatically", true, true, false, warning},
        // The key outside the guard: the export answers null and leaves nothing behind.
        {"developerExtrasEnabled", false, false, false, "Sollance: Exception in WebView_Create: [<WKPreferences>"},
    };
    for (const Case& c : cases) {
        ui::SetFaults(Faults([&](ui::Faults& f) { f.preferenceKeyRaises = c.raisingKey; }));
        // Counted before the create so a failed case can be shown to leave no subview behind.
        const size_t before = editor.sceneView->Subviews().size();
        LogCapture log;
        // A null URL starts no load, so only the preference path is exercised.
        void* handle = Track(plugin.WebView_Create(editor.sceneObject, nullptr, 0, 0, 100, 100));
        ASSERT_EQ(handle != nullptr, c.created) << c.raisingKey;
        ASSERT_FALSE(log.Lines().empty());
        EXPECT_EQ(log.Lines()[0].rfind(c.line, 0), 0u) << log.Lines()[0];
        if (!c.created) {
            EXPECT_EQ(editor.sceneView->Subviews().size(), before);
            continue;
        }
        const wk::Preferences::Values& prefs = WebViewOf(handle)->Configuration()->GetPreferences()->GetValues();
        EXPECT_TRUE(prefs.developerExtrasEnabled);
        EXPECT_EQ(prefs.allowsInlineMediaPlayback, c.inlineMedia) << c.raisingKey;
        EXPECT_EQ(prefs.javaScriptCanOpenWindowsAutomatically, c.openWindows) << c.raisingKey;
    }

    LogCapture log;
    // The developerExtrasEnabled fault from the last case is still set, so the title-based create
    // also throws on its preferences and answers null.
    EXPECT_EQ(plugin.WebView_CreateByWindowTitle("Zorvan Editor", nullptr, 0, 0, 100, 100), nullptr);
    EXPECT_TRUE(log.HasStartingWith("Sollance: Exception in WebView_CreateByWindowTitle: [<WKPreferences>"));

    // Now view creation itself fails: the export logs one error line, answers null and adds no
    // subview.
    ui::SetFaults(Faults([](ui::Faults& f) { f.webViewCreationFails = true; }));
    const size_t before = editor.sceneView->Subviews().size();
    log.Clear();
    EXPECT_EQ(plugin.WebView_Create(editor.sceneObject, pages.Url("/a").c_str(), 0, 0, 100, 100), nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Sollance: ERROR - the web view could not be created"});
    EXPECT_EQ(editor.sceneView->Subviews().size(), before);
}

// Every export is called with null, a destroyed handle and the address of a plain int. None may
// touch the live view, and only ExecuteJavaScript logs, once per bad handle, giving three
// identical lines.
TEST_F(WebViewExportsTest, EveryFunctionTakesNullAndDestroyedHandlesWithoutHarm) {
    FakeEditor editor = OpenEditor();
    void* live = CreateIn(editor, pages.Url("/a"), {{0, 0}, {300, 200}});
    void* destroyed = CreateIn(editor, pages.Url("/a"), {{0, 0}, {300, 200}});
    ASSERT_TRUE(live && destroyed);
    ASSERT_TRUE(WaitForPage(live, pages.Url("/a")));
    // Destroyed while still tracked; TearDown destroys it a second time.
    plugin.WebView_Destroy(destroyed);
    int notAWebView = 0;
    wk::WebView* view = WebViewOf(live);

    struct Call {
        const char* name;
        std::function<void(void*)> call;
    };
    const Call calls[] = {
        {"UpdateFrame", [&](void* h) { plugin.WebView_UpdateFrame(h, 5, 6, 200, 100); }},
        {"UpdateParentAndFrame",
         [&](void* h) { plugin.WebView_UpdateParentAndFrame(h, editor.inspectorObject, 1, 2, 150, 90); }},
        {"LoadURL", [&](void* h) { plugin.WebView_LoadURL(h, pages.Url("/b").c_str()); }},
        {"GoBack", [&](void* h) { plugin.WebView_GoBack(h); }},
        {"GoForward", [&](void* h) { plugin.WebView_GoForward(h); }},
        {"Reload", [&](void* h) { plugin.WebView_Reload(h); }},
        {"ExecuteJavaScript", [&](void* h) { plugin.WebView_ExecuteJavaScript(h, "document.title = 'changed'"); }},
        {"SetHidden", [&](void* h) { plugin.WebView_SetHidden(h, true); }},
        {"ShowInspector", [&](void* h) { plugin.WebView_ShowInspector(h); }},
        {"Focus", [&](void* h) { plugin.WebView_Focus(h); }},
        {"Destroy", [&](void* h) { plugin.WebView_Destroy(h); }},
    };
    LogCapture log;
    for (void* handle : {static_cast<void*>(nullptr), destroyed, static_cast<void*>(&notAWebView)}) {
        for (const Call& c : calls) c.call(handle);
        EXPECT_FALSE(plugin.WebView_ValidateHandle(handle));
        EXPECT_FALSE(plugin.WebView_HasValidContent(handle));
    }
    // Gives any work queued by the calls 300 ms to run, so late effects on the live view or the
    // log would show.
    ui::RunFor(300ms);
    EXPECT_EQ(log.Lines(), std::vector<std::string>(3, "Sollance: ExecuteJavaScript - NULL handle or script"));
    // The live web view saw none of it.
    EXPECT_TRUE(plugin.WebView_ValidateHandle(live));
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
    EXPECT_TRUE(SameRect(view->Frame(), {{0, 0}, {300, 200}}));
    EXPECT_FALSE(view->IsHidden());
    EXPECT_EQ(EvaluateString(view, "document.title"), "A");
    // Stays null until ShowInspector is called on the live view below.
    EXPECT_EQ(view->ValueForKey("inspector"), nullptr);

    // And each does its work on the live one.
    plugin.WebView_GoBack(live);  // no history: nothing
    ui::RunFor(200ms);
    EXPECT_EQ(EvaluateString(view, "location.href"), pages.Url("/a"));
    plugin.WebView_UpdateFrame(live, 5, 6, 200, 100);
    EXPECT_TRUE(SameRect(view->Frame(), {{5, 6}, {200, 100}}));
    plugin.WebView_UpdateParentAndFrame(live, editor.inspectorObject, 1, 2, 150, 90);
    EXPECT_EQ(view->Superview(), editor.inspectorView.get());
    EXPECT_TRUE(SameRect(view->Frame(), {{1, 2}, {150, 90}}));
    // Neither the non-UTF-8 URL nor null starts a load; only the third call loads /b, so the
    // history is /a then /b for GoBack and GoForward.
    plugin.WebView_LoadURL(live, "http://127.0.0.1/\xc3\x28");  // not UTF-8: no page
    plugin.WebView_LoadURL(live, nullptr);
    plugin.WebView_LoadURL(live, pages.Url("/b").c_str());
    EXPECT_TRUE(WaitForPage(live, pages.Url("/b")));
    plugin.WebView_GoBack(live);
    EXPECT_TRUE(WaitForPage(live, pages.Url("/a")));
    plugin.WebView_GoForward(live);
    EXPECT_TRUE(WaitForPage(live, pages.Url("/b")));
    // A global set before the reload is gone in the new document; the wait expects
    // String(undefined) followed by readyState "complete", that is "undefinedcomplete".
    Evaluate(view, "window.beforeReload = true");
    plugin.WebView_Reload(live);
    EXPECT_TRUE(WaitForScript(view, "String(window.beforeReload) + document.readyState", "undefinedcomplete"));
    plugin.WebView_ExecuteJavaScript(live, "document.title = 'changed'");
    EXPECT_TRUE(WaitForScript(view, "document.title", "changed"));
    plugin.WebView_SetHidden(live, true);
    EXPECT_TRUE(view->IsHidden());
    plugin.WebView_SetHidden(live, false);
    EXPECT_FALSE(view->IsHidden());
    plugin.WebView_ShowInspector(live);
    EXPECT_NE(view->ValueForKey("inspector"), nullptr);
    plugin.WebView_Focus(live);
    EXPECT_EQ(editor.window->FirstResponder(), view);
    EXPECT_TRUE(plugin.WebView_HasValidContent(live));
    plugin.WebView_Destroy(live);
    EXPECT_FALSE(plugin.WebView_ValidateHandle(live));
    EXPECT_FALSE(plugin.WebView_HasValidContent(live));
    // Destroy takes the view out of its current parent, the inspector view it was moved to above.
    EXPECT_TRUE(editor.inspectorView->Subviews().empty());
}

// As traced here, content counts when a page is loaded in a shown, attached view. Hiding the view
// itself counts against it but a hidden ancestor does not; having no superview or showing
// about:blank gives false; a page still loading counts even while hidden.
TEST_F(WebViewExportsTest, HasValidContentWantsAnAttachedShownPageThatDidNotFail) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/a"));
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/a")));
    wk::WebView* view = WebViewOf(handle);
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle));
    plugin.WebView_SetHidden(handle, true);
    EXPECT_FALSE(plugin.WebView_HasValidContent(handle)) << "loaded and hidden";
    editor.sceneView->SetHidden(true);
    plugin.WebView_SetHidden(handle, false);
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle)) << "hidden ancestors do not count";
    editor.sceneView->SetHidden(false);

    view->RemoveFromSuperview();
    EXPECT_FALSE(plugin.WebView_HasValidContent(handle)) << "no superview";
    plugin.WebView_UpdateParentAndFrame(handle, editor.sceneObject, 0, 0, 300, 200);
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle));

    plugin.WebView_LoadURL(handle, "about:blank");
    ASSERT_TRUE(WaitForScript(view, "location.href", "about:blank"));
    EXPECT_FALSE(plugin.WebView_HasValidContent(handle));

    // The server accepts and never answers, so the navigation stays loading; the wait needs both
    // IsLoading and a URL so the check happens mid-load.
    SilentServer silent;
    plugin.WebView_LoadURL(handle, silent.Url().c_str());
    plugin.WebView_SetHidden(handle, true);
    ASSERT_TRUE(ui::RunUntil([&] { return view->IsLoading() && view->URL(); }, 10s));
    EXPECT_TRUE(plugin.WebView_HasValidContent(handle)) << "hidden but still loading";
    plugin.WebView_Destroy(handle);
    EXPECT_FALSE(plugin.WebView_HasValidContent(handle));
}

// Both views share one navigation delegate, so failure is tracked per web view: a failure in the
// first must not mark the second, and a finish in the second must not clear the first.
TEST_F(WebViewExportsTest, ANavigationFailureCountsOnlyForItsOwnWebView) {
    FakeEditor editor = OpenEditor();
    void* first = CreateIn(editor, pages.Url("/a"));
    void* second = CreateIn(editor, pages.Url("/b"), {{0, 0}, {200, 200}});
    ASSERT_TRUE(WaitForPage(first, pages.Url("/a")));
    ASSERT_TRUE(WaitForPage(second, pages.Url("/b")));
    ASSERT_EQ(WebViewOf(first)->ValueForKey("navDelegate"), WebViewOf(second)->ValueForKey("navDelegate"));

    LogCapture log;
    // RefusedUrl binds a port and then closes it, so the connection is refused; the test waits for
    // the plug-in's failure line rather than a fixed time.
    plugin.WebView_LoadURL(first, RefusedUrl().c_str());
    ASSERT_TRUE(ui::RunUntil([&] { return log.HasStartingWith("Sollance: Provisional navigation failed: "); }, 20s));
    EXPECT_FALSE(plugin.WebView_HasValidContent(first));
    EXPECT_TRUE(plugin.WebView_HasValidContent(second)) << "another web view's failure";

    plugin.WebView_Reload(second);  // a finished navigation in the other web view
    ASSERT_TRUE(WaitForPage(second, pages.Url("/b")));
    EXPECT_FALSE(plugin.WebView_HasValidContent(first)) << "another web view's finish";
    EXPECT_TRUE(plugin.WebView_HasValidContent(second));

    plugin.WebView_LoadURL(first, pages.Url("/a").c_str());
    ASSERT_TRUE(WaitForPage(first, pages.Url("/a")));
    // Polled for up to 5 s after the load, so a change in validity that lands after readyState
    // reaches complete still passes.
    EXPECT_TRUE(ui::RunUntil([&] { return plugin.WebView_HasValidContent(first); }, 5s));
}

// An unknown view object changes nothing. The same parent only updates the frame and logs nothing.
// A different known parent moves the view to the top of that parent's subviews, and its key and
// mouse monitors stay installed.
TEST_F(WebViewExportsTest, UpdateParentAndFrameMovesOnlyToAKnownOtherView) {
    FakeEditor editor = OpenEditor();
    // An empty URL gives no page, so only placement is tested.
    void* handle = CreateIn(editor, "", {{0, 0}, {300, 200}});
    wk::WebView* view = WebViewOf(handle);
    LogCapture log;
    plugin.WebView_UpdateParentAndFrame(handle, GuiObject(9), 7, 7, 70, 70);
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
    EXPECT_TRUE(SameRect(view->Frame(), {{0, 0}, {300, 200}})) << "no such view: nothing changes";

    plugin.WebView_UpdateParentAndFrame(handle, editor.sceneObject, 8, 9, 80, 90);
    EXPECT_EQ(view->Superview(), editor.sceneView.get());
    EXPECT_TRUE(SameRect(view->Frame(), {{8, 9}, {80, 90}}));
    EXPECT_TRUE(log.Lines().empty()) << "the same parent: not moved";

    // Added first so the topmost check shows the web view is put above existing children of its
    // new parent.
    auto cover = AddHostView(editor.inspectorView.get(), Classes().panel, {{0, 0}, {10, 10}});
    plugin.WebView_UpdateParentAndFrame(handle, editor.inspectorObject, 1, 1, 100, 100);
    EXPECT_EQ(view->Superview(), editor.inspectorView.get());
    EXPECT_EQ(SubviewsOf(editor.inspectorView.get()).back(), view) << "the topmost subview";
    EXPECT_NE(view->ValueForKey("keyEventMonitor"), nullptr) << "still watching keys in its window";
    EXPECT_NE(view->ValueForKey("mouseEventMonitor"), nullptr);
}

// A top-level return in a script yields the result, so scripts run as function bodies. The log
// holds the length, URL, loading flag and result, but never the script text.
TEST_F(WebViewExportsTest, ScriptsRunAsFunctionBodiesAndOnlyTheirLengthIsLogged) {
    FakeEditor editor = OpenEditor();
    void* handle = CreateIn(editor, pages.Url("/a"));
    ASSERT_TRUE(WaitForPage(handle, pages.Url("/a")));
    wk::WebView* view = WebViewOf(handle);
    LogCapture log;
    // Clears the log, runs the script, then waits up to 10 s until the last kept line starts with
    // lastLine; it returns false on timeout.
    auto run = [&](const char* script, const std::string& lastLine) {
        log.Clear();
        plugin.WebView_ExecuteJavaScript(handle, script);
        return ui::RunUntil([&] { return !log.Lines().empty() && log.Lines().back().rfind(lastLine, 0) == 0; }, 10s);
    };

    ASSERT_TRUE(run("document.body.dataset.mark = 'set'; return document.title;",
                    "Sollance: JavaScript executed successfully, result: A"));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Sollance: ExecuteJavaScript - About to execute script (length: 58)",
                               "Sollance: ExecuteJavaScript - WebView URL: " + pages.Url("/a"),
                               "Sollance: ExecuteJavaScript - WebView isLoading: 0",
                               "Sollance: JavaScript executed successfully, result: A",
                           }));
    EXPECT_EQ(EvaluateString(view, "document.body.dataset.mark"), "set");

    // A script ending in a line comment, without a line end after it, still runs.
    ASSERT_TRUE(run("document.title = 'commented'; // the host's note", "Sollance: JavaScript executed successfully"));
    EXPECT_EQ(EvaluateString(view, "document.title"), "commented");

    // Lengths in UTF-16 code units; the script itself never reaches the log.
    struct Length {
        std::string script;
        size_t units;
    };
    // The leading statement is 26 units, so padding of 174 and 175 spaces gives 200 and 201. The
    // last script is 8 units for "return '", 2 for the emoji, 1 for é and 2 for "';", which gives
    // 13.
    const Length lengths[] = {
        {"var secret = 'token-1234';" + std::string(174, ' '), 200},
        {"var secret = 'token-1234';" + std::string(175, ' '), 201},
        {"return '\xf0\x9f\x98\x80\xc3\xa9';", 13},  // an emoji is two units, é one
    };
    for (const Length& l : lengths) {
        ASSERT_TRUE(run(l.script.c_str(), "Sollance: JavaScript executed successfully"));
        EXPECT_EQ(log.Lines()[0], "Sollance: ExecuteJavaScript - About to execute script (length: " +
                                      std::to_string(l.units) + ")");
        for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("token-1234"), std::string::npos) << line;
    }
    EXPECT_EQ(log.Lines().back(), "Sollance: JavaScript executed successfully, result: \xf0\x9f\x98\x80\xc3\xa9");

    // Seven lines: the three lines logged before running, then the message, code and domain, and
    // the userInfo line last, which is the one run waits for.
    ASSERT_TRUE(run("throw new Error('boom')", "Sollance: JavaScript error userInfo: "));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], "Sollance: JavaScript error: A JavaScript exception occurred");
    EXPECT_EQ(lines[4], "Sollance: JavaScript error code: 4");
    EXPECT_EQ(lines[5], "Sollance: JavaScript error domain: WKErrorDomain");

    // A script with no return yields no result, which is logged as "(null)".
    ASSERT_TRUE(run("document.title = 'no result'", "Sollance: JavaScript executed successfully, result: (null)"));

    // Both a null script and one cut off in the middle of a UTF-8 sequence are rejected before
    // running, with the same single line as a bad handle; the title then stays "no result".
    for (const char* script : {static_cast<const char*>(nullptr), "document.title = '\xe2\x82'"}) {
        log.Clear();
        plugin.WebView_ExecuteJavaScript(handle, script);
        ui::RunFor(200ms);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"Sollance: ExecuteJavaScript - NULL handle or script"});
    }
    EXPECT_EQ(EvaluateString(view, "document.title"), "no result");
}

}  // namespace
