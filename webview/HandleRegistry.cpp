/*
 * Turns a DragSupportWebView into its opaque handle and back, and keeps one process-wide set of
 * live handle addresses under a single mutex, so each register, check and unregister sees a
 * consistent set; LiveWebView checks membership before it converts.
 */
#include "webview/HandleRegistry.h"

#include <mutex>
#include <unordered_set>

#include "webview/DragSupportWebView.h"

namespace sollance {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<void*> handles;  // guarded by mutex
};

// Made on first use and never released: handles may be checked until the process ends.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

void* HandleOf(DragSupportWebView* webView) {
    return static_cast<wk::WebView*>(webView);
}

DragSupportWebView* WebViewOf(void* handle) {
    // The handle is the address of the wk::WebView base, which may differ from the object's own
    // address, so the cast goes through that base to undo the offset.
    return static_cast<DragSupportWebView*>(static_cast<wk::WebView*>(handle));
}

void RegisterWebViewHandle(void* handle) {
    if (handle == nullptr) return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.handles.insert(handle);
}

bool IsWebViewHandleRegistered(void* handle) {
    if (handle == nullptr) return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.handles.count(handle) != 0;
}

bool UnregisterWebViewHandle(void* handle) {
    if (handle == nullptr) return false;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.handles.erase(handle) != 0;
}

DragSupportWebView* LiveWebView(void* handle) {
    return IsWebViewHandleRegistered(handle) ? WebViewOf(handle) : nullptr;
}

}  // namespace sollance
