/*
 * Checks the web view through the UiTestSupport helpers. Each test serves its pages from the
 * fixture's PageServer, opens them with OpenPage, and then checks navigation outcomes, history,
 * script results, window opening, inspector access or preference keys. Failure paths are reached
 * by injecting faults with SetFaults. UiTest's teardown closes the windows and clears the faults
 * after each test.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "tests/platform/ui/UiTestSupport.h"

namespace {

using namespace uitest;

class WebViewTest : public UiTest {
protected:
    PageServer pages;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
    // Finds a port that is free but has no listener, so a connection to it is refused unless
    // another process claims it in the meantime.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero, so the system picks a free port, and getsockname reads back the one it
    // chose.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(WebViewTest, PageLoadsAndItsTitleIsReadByScript) {
    pages.Add("/a", "<html><head><title>Page A</title></head><body>A</body></html>");
    LoadedWebView page = OpenPage(pages.Url("/a"));
    ASSERT_TRUE(page.view);
    // Exactly one outcome: one finish, with no failure before or after it.
    ASSERT_EQ(page.delegate->outcomes.size(), 1u);
    EXPECT_EQ(page.delegate->outcomes[0].kind, "finished");
    EXPECT_EQ(EvaluateString(page.view.get(), "document.title"), "Page A");
    // The engine hears of the title from the page's process on a channel of its own, so
    // it may arrive after the load has finished.
    EXPECT_TRUE(ui::RunUntil([&] { return page.view->Title() == "Page A"; }, 5s)) << page.view->Title();
    ASSERT_TRUE(page.view->URL());
    EXPECT_EQ(page.view->URL()->AbsoluteString(), pages.Url("/a"));
    EXPECT_FALSE(page.view->IsLoading());
}

TEST_F(WebViewTest, FailedLoadIsOneProvisionalFailureAndNoFinish) {
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    LoadedWebView page = OpenPage(url);
    ASSERT_TRUE(page.view);
    // Waits long enough for a finish that would wrongly follow the failure to be recorded, so the
    // count of one means something.
    ui::RunFor(500ms);  // a finish would come right after the failure
    ASSERT_EQ(page.delegate->outcomes.size(), 1u);
    EXPECT_EQ(page.delegate->outcomes[0].kind, "provisional");
    EXPECT_FALSE(page.delegate->outcomes[0].description.empty());
    EXPECT_EQ(page.delegate->outcomes[0].code, -1004);
}

TEST_F(WebViewTest, BackForwardAndReloadWalkTheHistory) {
    pages.Add("/one", "<title>one</title><script>window.loads = (window.loads || 0) + 1</script>");
    pages.Add("/two", "<title>two</title>");
    LoadedWebView page = OpenPage(pages.Url("/one"));
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();
    EXPECT_FALSE(view->CanGoBack());
    EXPECT_FALSE(view->GoBack());

    // Counts the finishes so far: 1 after the first load of /one, 2 once /two has loaded.
    auto finishes = [&] { return std::count_if(page.delegate->outcomes.begin(), page.delegate->outcomes.end(),
                                               [](const auto& o) { return o.kind == "finished"; }); };
    view->LoadRequest(wk::URLRequest::RequestWithURL(*ns::URL::WithString(pages.Url("/two"))));
    ASSERT_TRUE(ui::RunUntil([&] { return finishes() == 2; }, 10s));
    EXPECT_EQ(EvaluateString(view, "document.title"), "two");
    ASSERT_TRUE(view->CanGoBack());

    ASSERT_TRUE(view->GoBack());
    // GoBack only starts the navigation, so the title is polled until the earlier page shows.
    ASSERT_TRUE(WaitForScript(view, "document.title", "one"));
    EXPECT_TRUE(view->CanGoForward());
    ASSERT_TRUE(view->GoForward());
    ASSERT_TRUE(WaitForScript(view, "document.title", "two"));

    ASSERT_TRUE(view->Reload());
    // Finish count traced: /one 1, /two 2, back 3, forward 4, reload 5.
    ASSERT_TRUE(ui::RunUntil([&] { return finishes() >= 5; }, 10s));
    EXPECT_EQ(EvaluateString(view, "document.title"), "two");
    // Walking the history produced no failure outcome of either kind.
    for (const auto& outcome : page.delegate->outcomes) EXPECT_EQ(outcome.kind, "finished");
}

TEST_F(WebViewTest, ScriptResultsAreConvertedAndErrorsReported) {
    pages.Add("/s", "<title>s</title>");
    LoadedWebView page = OpenPage(pages.Url("/s"));
    ASSERT_TRUE(page.view);
    wk::WebView* view = page.view.get();

    ScriptResult number = Evaluate(view, "6 * 7");
    ASSERT_TRUE(number.done);
    // Script results come back as objects; their Description gives their text.
    EXPECT_EQ(number.value->Description(), "42");
    ScriptResult boolean = Evaluate(view, "true");
    // A script boolean comes back as a number-like object whose Description is "1".
    EXPECT_EQ(boolean.value->Description(), "1");
    ScriptResult undefinedResult = Evaluate(view, "undefined");
    ASSERT_TRUE(undefinedResult.done);
    // undefined completes with neither a value nor an error.
    EXPECT_FALSE(undefinedResult.value);
    EXPECT_FALSE(undefinedResult.error);
    ScriptResult object = Evaluate(view, "({b: [1, 'x y'], a: null})");
    ASSERT_TRUE(object.value);
    // The keys come back with a before b although the script wrote b first, and the JavaScript
    // null shows as <null>.
    EXPECT_EQ(object.value->Description(), "{\n    a = <null>;\n    b = (\n        1,\n        \"x y\"\n    );\n}");

    ScriptResult thrown = Evaluate(view, "(function() { throw new TypeError('bad thing'); })()");
    ASSERT_TRUE(thrown.done);
    ASSERT_TRUE(thrown.error);
    EXPECT_EQ(thrown.error->Domain(), "WKErrorDomain");
    EXPECT_EQ(thrown.error->Code(), 4);
    // The exception's message reaches the error's user info.
    EXPECT_NE(thrown.error->UserInfoDescription().find("bad thing"), std::string::npos);

    ScriptResult syntax = Evaluate(view, "this is not script");
    ASSERT_TRUE(syntax.error);
    // A syntax error gives the same error code as a thrown exception.
    EXPECT_EQ(syntax.error->Code(), 4);
    // The page lives on.
    EXPECT_EQ(EvaluateString(view, "document.title"), "s");
}

TEST_F(WebViewTest, PagesCannotOpenWindows) {
    pages.Add("/p", "<title>p</title>");
    LoadedWebView page = OpenPage(pages.Url("/p"));
    ASSERT_TRUE(page.view);
    // The script's comparison is true only when window.open returned null; true reads as "1".
    ScriptResult opened = Evaluate(page.view.get(), "window.open('about:blank') === null");
    ASSERT_TRUE(opened.value);
    EXPECT_EQ(opened.value->Description(), "1");
    // Only the host window from OpenPage exists.
    EXPECT_EQ(ns::Application::Shared()->Windows().size(), 1u);
}

TEST_F(WebViewTest, InspectorOpensAndCanBeSwitchedOff) {
    pages.Add("/i", "<title>i</title>");
    LoadedWebView page = OpenPage(pages.Url("/i"));
    ASSERT_TRUE(page.view);
    auto* inspector = dynamic_cast<wk::Inspector*>(page.view->ValueForKey("_inspector"));
    ASSERT_NE(inspector, nullptr);
    EXPECT_TRUE(inspector->RespondsToSelector(objc::Selector("show")));
    inspector->PerformSelector(objc::Selector("show"));
    EXPECT_TRUE(ui::RunUntil([&] { return inspector->IsVisible(); }, 20s));
    // Showing the inspector does not replace it: the key still yields the same object.
    EXPECT_EQ(page.view->ValueForKey("_inspector"), inspector);

    // Each SetFaults call passes a fresh default set, so the second call also switches
    // inspectorMissing back off.
    ui::SetFaults(Faults([](ui::Faults& f) { f.inspectorMissing = true; }));
    EXPECT_EQ(page.view->ValueForKey("_inspector"), nullptr);
    ui::SetFaults(Faults([](ui::Faults& f) { f.inspectorShowRaises = true; }));
    EXPECT_THROW(inspector->PerformSelector(objc::Selector("show")), ns::Exception);
    // A key that is not known raises instead of returning null.
    EXPECT_THROW(page.view->ValueForKey("inspectorOfSomeOtherName"), ns::Exception);
}

TEST_F(WebViewTest, PreferencesByKeyAndTheirFaults) {
    auto configuration = ns::MakeRef<wk::WebViewConfiguration>();
    wk::Preferences* prefs = configuration->GetPreferences();
    // Each key is written and read back through the key-value interface.
    for (const char* key : {"developerExtrasEnabled", "allowsInlineMediaPlayback", "javaScriptCanOpenWindowsAutomatically"}) {
        prefs->SetValueForKey(ns::Number::WithBool(true).get(), key);
        EXPECT_EQ(prefs->ValueForKey(key)->Description(), "1") << key;
    }
    EXPECT_THROW(prefs->SetValueForKey(ns::Number::WithBool(true).get(), "noSuchPreference"), ns::Exception);
    // With this fault, a key that is otherwise valid raises NSUnknownKeyException, and the reason
    // names the key.
    ui::SetFaults(Faults([](ui::Faults& f) { f.preferenceKeyRaises = "allowsInlineMediaPlayback"; }));
    try {
        prefs->SetValueForKey(ns::Number::WithBool(true).get(), "allowsInlineMediaPlayback");
        ADD_FAILURE() << "no exception";
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.Name(), "NSUnknownKeyException");
        EXPECT_NE(e.Reason().find("allowsInlineMediaPlayback"), std::string::npos);
    }

    ui::SetFaults(Faults([](ui::Faults& f) { f.webViewCreationFails = true; }));
    // Under this fault creation gives a null view; TearDown clears the fault.
    EXPECT_FALSE(wk::WebView::Create({{0, 0}, {10, 10}}, configuration.get()));
}

}  // namespace
