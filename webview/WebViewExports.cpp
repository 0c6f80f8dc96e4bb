// The exports that act on a web view handle, and the pointer-over-window query. Each
// takes only live handles: a null, destroyed or unknown handle does nothing.
#include "webview/DragSupportWebView.h"
#include "webview/ExportGuard.h"
#include "webview/HandleRegistry.h"
#include "webview/Sollance.h"
#include "webview/Text.h"
#include "webview/WebViewNavigationDelegate.h"

using sollance::DragSupportWebView;
using sollance::Guarded;
using sollance::kSollance;
using sollance::LiveWebView;
using sollance::Log;

namespace {

cg::Rect FrameOf(float x, float y, float width, float height) {
    return cg::RectMake(x, y, width, height);
}

// Used for logging only; a view that has no URL yet shows as "(null)".
std::string UrlText(const DragSupportWebView* view) {
    const std::optional<ns::URL> url = view->URL();
    return url ? url->AbsoluteString() : "(null)";
}

// The host's script as the body of a function; the line end keeps a script that ends
// in a line comment from commenting out the rest of the wrapper.
std::string WrapScript(const std::string& script) {
    // For example, "x = 1 // set" becomes "(function() { try { x = 1 // set\n } catch(e) {…}
    // })()". A thrown error is written to the page console and rethrown, so the evaluation still
    // reports it.
    return "(function() { try { " + script + "\n } catch(e) { console.error('Script error:', e); throw e; } })()";
}

// Runs in the completion of an evaluation. An error takes precedence, and in that case the result
// is not logged.
void LogEvaluation(ns::Object* result, const ns::ErrorPtr& error) {
    if (error) {
        Log(kSollance + "JavaScript error: " + error->LocalizedDescription());
        Log(kSollance + "JavaScript error code: " + std::to_string(error->Code()));
        Log(kSollance + "JavaScript error domain: " + error->Domain());
        Log(kSollance + "JavaScript error userInfo: " + error->UserInfoDescription());
        return;
    }
    Log(kSollance + "JavaScript executed successfully, result: " + sollance::Describe(result));
}

}  // namespace

// The null check sits before the guard, so a null handle costs nothing. Unregistering comes first,
// so every other export treats the handle as dead before its view is released.
void WebView_Destroy(void* handle) {
    if (handle == nullptr) return;
    Guarded(kSollance, "WebView_Destroy", [&] {
        // A handle destroyed before (or never made) has no reference left to give up.
        if (!sollance::UnregisterWebViewHandle(handle)) return;
        // Takes back the reference leaked at creation; when owned leaves scope, that reference is
        // released even if stopping or detaching raised.
        auto owned = ns::Ref<DragSupportWebView>::Adopt(sollance::WebViewOf(handle));
        try {
            owned->StopLoading();
            owned->RemoveFromSuperview();
        } catch (const ns::Exception& e) {
            Log(kSollance + "Exception in WebView_Destroy: " + e.Reason());
        }
    });
}

void WebView_UpdateFrame(void* handle, float x, float y, float width, float height) {
    Guarded(kSollance, "WebView_UpdateFrame", [&] {
        if (DragSupportWebView* view = LiveWebView(handle)) view->SetFrame(FrameOf(x, y, width, height));
    });
}

// Re-parents only when the GUI view's NSView differs from the current superview. The frame is then
// set in the coordinates of that, possibly new, parent.
void WebView_UpdateParentAndFrame(void* handle, void* guiViewPtr, float x, float y, float width, float height) {
    Guarded(kSollance, "WebView_UpdateParentAndFrame", [&] {
        DragSupportWebView* view = LiveWebView(handle);
        if (view == nullptr) return;
        ns::Ref<ns::View> current(view->Superview());
        ns::Ref<ns::View> parent(FindNSViewFromGUIView(guiViewPtr));
        if (!parent) return;  // the web view stays where it is, as it is
        if (parent != current) {
            view->RemoveFromSuperview();
            parent->AddSubview(view);
        }
        view->SetFrame(FrameOf(x, y, width, height));
    });
}

// Unlike creation, an empty text is passed to WithString here. A text the URL class rejects loads
// nothing and logs nothing.
void WebView_LoadURL(void* handle, const char* url) {
    Guarded(kSollance, "WebView_LoadURL", [&] {
        DragSupportWebView* view = LiveWebView(handle);
        const std::optional<std::string> text = sollance::StringFromUtf8(url);
        if (view == nullptr || !text) return;
        if (const std::optional<ns::URL> target = ns::URL::WithString(*text))
            view->LoadRequest(wk::URLRequest::RequestWithURL(*target));
    });
}

void WebView_GoBack(void* handle) {
    Guarded(kSollance, "WebView_GoBack", [&] {
        DragSupportWebView* view = LiveWebView(handle);
        // Checking CanGoBack first makes a call with no back history a no-op.
        if (view != nullptr && view->CanGoBack()) view->GoBack();
    });
}

void WebView_GoForward(void* handle) {
    Guarded(kSollance, "WebView_GoForward", [&] {
        DragSupportWebView* view = LiveWebView(handle);
        if (view != nullptr && view->CanGoForward()) view->GoForward();
    });
}

void WebView_Reload(void* handle) {
    Guarded(kSollance, "WebView_Reload", [&] {
        if (DragSupportWebView* view = LiveWebView(handle)) view->Reload();
    });
}

// Evaluation is asynchronous. This export returns before the script runs, and the outcome is only
// logged, never handed back to the host.
void WebView_ExecuteJavaScript(void* handle, const char* script) {
    Guarded(kSollance, "WebView_ExecuteJavaScript", [&] {
        DragSupportWebView* view = LiveWebView(handle);
        // Bytes that are not UTF-8 give no script, as null does.
        const std::optional<std::string> text = sollance::StringFromUtf8(script);
        if (view == nullptr || !text) {
            Log(kSollance + "ExecuteJavaScript - NULL handle or script");
            return;
        }
        // Only the length: a script may carry tokens or personal data.
        Log(kSollance + "ExecuteJavaScript - About to execute script (length: " +
            std::to_string(sollance::Utf16Length(*text)) + ")");
        Log(kSollance + "ExecuteJavaScript - WebView URL: " + UrlText(view));
        Log(kSollance + "ExecuteJavaScript - WebView isLoading: " + (view->IsLoading() ? "1" : "0"));
        // The completion has its own guard because it runs after this export's guard has already
        // returned.
        view->EvaluateJavaScript(WrapScript(*text), [](ns::Object* result, ns::ErrorPtr error) {
            Guarded(kSollance, "WebView_ExecuteJavaScript", [&] { LogEvaluation(result, error); });
        });
    });
}

void WebView_SetHidden(void* handle, bool hidden) {
    Guarded(kSollance, "WebView_SetHidden", [&] {
        if (DragSupportWebView* view = LiveWebView(handle)) view->SetHidden(hidden);
    });
}

void WebView_ShowInspector(void* handle) {
    Guarded(kSollance, "WebView_ShowInspector", [&] {
        if (DragSupportWebView* view = LiveWebView(handle)) view->ShowInspector(nullptr);
    });
}

void WebView_Focus(void* handle) {
    Guarded(kSollance, "WebView_Focus", [&] {
        if (DragSupportWebView* view = LiveWebView(handle)) view->FocusForEditingCommands();
    });
}

// Checks registry membership only; it says nothing about whether the view is attached or has
// loaded.
bool WebView_ValidateHandle(void* handle) {
    return Guarded(kSollance, "WebView_ValidateHandle", false,
                   [&] { return sollance::IsWebViewHandleRegistered(handle); });
}

// True only for a live, attached web view whose latest navigation did not fail and whose URL is
// neither empty nor about:blank. Beyond that, a load in progress counts, and otherwise the view
// must be shown. For example, a hidden view that finished loading gives false, while the same view
// reloading gives true.
bool WebView_HasValidContent(void* handle) {
    return Guarded(kSollance, "WebView_HasValidContent", false, [&] {
        DragSupportWebView* view = LiveWebView(handle);
        if (view == nullptr || view->Superview() == nullptr) return false;
        // This web view's own latest navigation, not another's.
        const sollance::WebViewNavigationDelegate* delegate = view->NavDelegate();
        if (delegate != nullptr && delegate->HasLoadFailure(view)) return false;
        const std::optional<ns::URL> url = view->URL();
        if (!url || url->AbsoluteString().empty() || url->AbsoluteString() == "about:blank") return false;
        if (view->IsLoading()) return true;
        return !view->IsHidden();
    });
}

// Titles are trimmed on both sides before comparing, so a window titled "  Editor\n" matches
// "Editor". The pointer location is tested against each window's frame.
bool Vantor_IsMouseInNSWindowMatchingTitle(const char* windowTitle) {
    return Guarded(kSollance, "Vantor_IsMouseInNSWindowMatchingTitle", false, [&] {
        const std::optional<std::string> text = sollance::StringFromUtf8(windowTitle);
        if (!text) return false;
        const std::string wanted = sollance::TrimWhitespaceAndNewlines(*text);
        // A title that is only white space counts as none and matches no window.
        if (wanted.empty()) return false;
        const cg::Point pointer = ns::Event::MouseLocation();
        // Every window counts, shown or not; a later one of the same title may hold the pointer.
        for (const ns::Ref<ns::Window>& window : ns::Application::Shared()->Windows())
            if (sollance::TrimWhitespaceAndNewlines(window->Title()) == wanted &&
                ns::PointInRect(pointer, window->Frame()))
                return true;
        return false;
    });
}
