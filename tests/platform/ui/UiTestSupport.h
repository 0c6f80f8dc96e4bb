/*
 * Helpers for UI tests that drive a toolkit display and its web views. The fixture initializes the
 * display and clears injected faults before each test, and on teardown closes every window and
 * clears faults again. Evaluate, EvaluateString and WaitForScript build on one another: each pumps
 * the UI loop until a JavaScript callback arrives, bounded by a timeout, so a page that never
 * answers cannot hang a test. OpenPage creates a host window and a web view, attaches a recording
 * delegate, loads the URL and pumps until the first navigation outcome.
 */
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/UiControl.h"
#include "tests/support/PageServer.h"

namespace uitest {

using namespace std::chrono_literals;

using testhttp::PageServer;

// Starts from a default-constructed fault set and lets the caller's lambda switch on only the
// fields it needs, e.g. Faults([](ui::Faults& f) { f.inspectorMissing = true; }).
template <class Fn>
ui::Faults Faults(Fn set) {
    ui::Faults faults;
    set(faults);
    return faults;
}

// Defaults give a class with no ivars that takes no drags and derives from "NSView".
inline ui::HostClassSpec HostClass(const std::string& name, std::vector<std::string> ivars = {},
                                  bool takesDrags = false, const std::string& superclass = "NSView") {
    ui::HostClassSpec spec;
    spec.name = name;
    spec.superclass = superclass;
    spec.ivars = std::move(ivars);
    spec.takesDrags = takesDrags;
    return spec;
}

// Every test starts from a display with no window of the framework left.
class UiTest : public ::testing::Test {
protected:
    // Faults are cleared here as well as in TearDown, so a test starts clean even if the previous
    // one ended early.
    void SetUp() override {
        ASSERT_TRUE(ui::Initialize()) << "no display: run under xvfb-run";
        ui::SetFaults({});
    }
    // Windows are closed before faults are reset, and the 20 ms run lets the loop process the
    // closes before the next test's SetUp.
    void TearDown() override {
        for (const auto& window : ns::Application::Shared()->Windows()) window->Close();
        ui::SetFaults({});
        ui::RunFor(20ms);
    }
};

// Records how each navigation of a web view ended.
class RecordingNavigationDelegate final : public wk::NavigationDelegate {
public:
    // One entry per delegate callback, in arrival order; code stays 0 for a finish.
    struct Outcome {
        std::string kind;  // "provisional", "failed", "finished"
        std::string description;
        int64_t code = 0;
    };
    void WebViewDidFailProvisionalNavigation(wk::WebView*, wk::Navigation*, const ns::Error& error) override {
        outcomes.push_back({"provisional", error.LocalizedDescription(), error.Code()});
    }
    void WebViewDidFailNavigation(wk::WebView*, wk::Navigation*, const ns::Error& error) override {
        outcomes.push_back({"failed", error.LocalizedDescription(), error.Code()});
    }
    void WebViewDidFinishNavigation(wk::WebView*, wk::Navigation*) override { outcomes.push_back({"finished", "", 0}); }
    std::vector<Outcome> outcomes;
};

struct ScriptResult {
    bool done = false;
    ns::Ref<ns::Object> value;
    ns::ErrorPtr error;
};

// Runs a script and waits (bounded) for its completion.
inline ScriptResult Evaluate(wk::WebView* view, const std::string& script, std::chrono::milliseconds timeout = 10s) {
    // The callback holds its own shared_ptr, so it still writes to live memory if it fires after
    // RunUntil has timed out and this function has returned.
    auto result = std::make_shared<ScriptResult>();
    view->EvaluateJavaScript(script, [result](ns::Object* value, ns::ErrorPtr error) {
        result->done = true;
        result->value = value;
        result->error = std::move(error);
    });
    // On timeout the copy returned has done false, with value and error left empty.
    ui::RunUntil([&] { return result->done; }, timeout);
    return *result;
}

// The text of a script's string result, or nothing.
inline std::optional<std::string> EvaluateString(wk::WebView* view, const std::string& script,
                                                 std::chrono::milliseconds timeout = 10s) {
    ScriptResult result = Evaluate(view, script, timeout);
    auto* text = dynamic_cast<ns::String*>(result.value.get());
    // Gives nothing on timeout, on a script error, and for any non-string result such as a number.
    if (!result.done || result.error || text == nullptr) return std::nullopt;
    return text->Value();
}

// Waits until a script gives the expected text.
inline bool WaitForScript(wk::WebView* view, const std::string& script, const std::string& expected,
                          std::chrono::milliseconds timeout = 10s) {
    // Each attempt may run up to 2 s, so an attempt started just before the deadline can overrun
    // the timeout by about that much.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (EvaluateString(view, script, 2s) == expected) return true;
        ui::RunFor(20ms);
    }
    return false;
}

// A web view in a new host window, with a recording navigation delegate, that has
// finished loading the URL.
struct LoadedWebView {
    ns::Ref<ns::Window> window;
    ns::Ref<wk::WebView> view;
    ns::Ref<RecordingNavigationDelegate> delegate;
};

// frame is in the coordinates of the window's content view; the window itself is always 640 by 480
// at 40, 40.
inline LoadedWebView OpenPage(const std::string& url, cg::Rect frame = {{20, 20}, {400, 300}},
                              const std::string& title = "host") {
    LoadedWebView loaded;
    loaded.window = ui::CreateHostWindow(title, {{40, 40}, {640, 480}});
    auto configuration = ns::MakeRef<wk::WebViewConfiguration>();
    // Turning on developer extras makes the "_inspector" key reachable in the inspector test.
    configuration->GetPreferences()->SetValueForKey(ns::Number::WithBool(true).get(), "developerExtrasEnabled");
    loaded.view = wk::WebView::Create(frame, configuration.get());
    loaded.delegate = ns::MakeRef<RecordingNavigationDelegate>();
    // When creation fails the window still exists, the view is null and no load is attempted;
    // callers check view first.
    if (!loaded.view) return loaded;
    loaded.view->SetNavigationDelegate(loaded.delegate.get());
    loaded.window->ContentView()->AddSubview(loaded.view.get());
    // A URL that does not parse sends no request, so the wait below runs its full 20 s and
    // outcomes stays empty.
    if (auto target = ns::URL::WithString(url)) loaded.view->LoadRequest(wk::URLRequest::RequestWithURL(*target));
    // Stops at the first outcome of any kind, so a failed load returns as soon as it is reported.
    ui::RunUntil([&] { return !loaded.delegate->outcomes.empty(); }, 20s);
    return loaded;
}

}  // namespace uitest
