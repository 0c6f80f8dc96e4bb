#pragma once

#include <unordered_set>

#include "platform/WebKit.h"

namespace sollance {

// The one navigation delegate of the process, shared by every web view. It remembers,
// per web view, whether that web view's latest navigation to end failed: one web
// view's failure or finish says nothing about another's page.
class WebViewNavigationDelegate final : public wk::NavigationDelegate {
public:
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    void WebViewDidFailNavigation(wk::WebView* webView, wk::Navigation* navigation, const ns::Error& error) override;
    void WebViewDidFailProvisionalNavigation(wk::WebView* webView, wk::Navigation* navigation,
                                             const ns::Error& error) override;
    void WebViewDidFinishNavigation(wk::WebView* webView, wk::Navigation* navigation) override;

    bool HasLoadFailure(const wk::WebView* webView) const;
    void SetHasLoadFailure(const wk::WebView* webView, bool failed);
    // A web view that goes away: its address may be reused by another.
    void Forget(const wk::WebView* webView) { SetHasLoadFailure(webView, false); }

private:
    std::unordered_set<const wk::WebView*> failed;  // main thread
};

// Made by the first call, never replaced or released.
WebViewNavigationDelegate* SharedNavigationDelegate();

}  // namespace sollance
