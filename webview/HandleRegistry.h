#pragma once

namespace sollance {

class DragSupportWebView;

// A web view handle is the address of the web view as the platform's web view (the
// wk::WebView part of a DragSupportWebView): what a host may treat as the framework's
// web view. It carries one owning reference, given up by WebView_Destroy.
void* HandleOf(DragSupportWebView* webView);
DragSupportWebView* WebViewOf(void* handle);

// The handles from the end of their creation until their destruction begins. The set
// neither owns nor retains the web views; membership is by address.
void RegisterWebViewHandle(void* handle);
bool IsWebViewHandleRegistered(void* handle);
// True when the handle was registered.
bool UnregisterWebViewHandle(void* handle);

// The web view of a registered handle, or null for a null or unknown one.
DragSupportWebView* LiveWebView(void* handle);

}  // namespace sollance
