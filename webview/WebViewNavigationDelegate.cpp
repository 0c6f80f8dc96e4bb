/*
 * Implements the shared navigation delegate. A failed or provisionally failed navigation puts the
 * web view into the failed set, and a finished one takes it out again, so HasLoadFailure answers
 * for that view's latest navigation to end. SharedNavigationDelegate makes the delegate on its
 * first call and leaks it, so every web view points at the same object for the whole process.
 */
#include "webview/WebViewNavigationDelegate.h"

#include "webview/Log.h"

namespace sollance {

// The class is built and registered only once, on the first call, through the function-local
// static.
const objc::Class& WebViewNavigationDelegate::StaticClass() {
    static const objc::Class& cls =
        objc::ClassBuilder("WebViewNavigationDelegate", &ns::Object::StaticClass()).Register();
    return cls;
}

const objc::Class& WebViewNavigationDelegate::GetClass() const {
    return StaticClass();
}

void WebViewNavigationDelegate::WebViewDidFailNavigation(wk::WebView* webView, wk::Navigation*,
                                                         const ns::Error& error) {
    Log(kSollance + "Navigation failed: " + error.LocalizedDescription());
    SetHasLoadFailure(webView, true);
}

void WebViewNavigationDelegate::WebViewDidFailProvisionalNavigation(wk::WebView* webView, wk::Navigation*,
                                                                    const ns::Error& error) {
    Log(kSollance + "Provisional navigation failed: " + error.LocalizedDescription());
    SetHasLoadFailure(webView, true);
}

void WebViewNavigationDelegate::WebViewDidFinishNavigation(wk::WebView* webView, wk::Navigation*) {
    // A later successful navigation clears an earlier failure, so a failure stays only until a
    // navigation of the same view finishes.
    SetHasLoadFailure(webView, false);
}

bool WebViewNavigationDelegate::HasLoadFailure(const wk::WebView* webView) const {
    // A view that was never marked, or was forgotten, counts as having no failure.
    return failed.count(webView) != 0;
}

void WebViewNavigationDelegate::SetHasLoadFailure(const wk::WebView* webView, bool hasFailure) {
    // A null web view is ignored, so the set never holds null.
    if (webView == nullptr) return;
    if (hasFailure)
        failed.insert(webView);
    else
        failed.erase(webView);
}

WebViewNavigationDelegate* SharedNavigationDelegate() {
    // The leaked reference is the only one, so the delegate outlives every web view that refers to
    // it.
    static WebViewNavigationDelegate* shared = ns::MakeRef<WebViewNavigationDelegate>().Leak();
    return shared;
}

}  // namespace sollance
