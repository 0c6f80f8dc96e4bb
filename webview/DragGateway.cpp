// The drag gateway's exports: lay a gateway over a web view, take it away, move it.
#include <mutex>
#include <unordered_set>

#include "platform/Dispatch.h"
#include "platform/WebKit.h"
#include "webview/ExportGuard.h"
#include "webview/HandleRegistry.h"
#include "webview/Sollance.h"
#include "webview/ZorvanDragGatewayView.h"

using sollance::kGateway;
using sollance::Log;
using sollance::Pointer;
using sollance::ZorvanDragGatewayView;

namespace {

std::string NameAndAddress(const ns::View* view) {
    return view->ClassName() + " (" + Pointer(view) + ")";
}

// A gateway pointer is the address of the gateway as a view of the framework.
ZorvanDragGatewayView* GatewayOf(void* gateway) {
    return static_cast<ZorvanDragGatewayView*>(static_cast<ns::View*>(gateway));
}

// The gateways handed to the host and not yet uninstalled. A pointer outside the set (a
// second uninstall, a move after it) is the address of a released view and is never
// touched. Membership is by address; the host's reference keeps each member alive.
std::mutex gGatewaysMutex;
std::unordered_set<void*> gGateways;  // under gGatewaysMutex

void RegisterGateway(void* gateway) {
    std::lock_guard<std::mutex> lock(gGatewaysMutex);
    gGateways.insert(gateway);
}

bool IsLiveGateway(void* gateway) {
    std::lock_guard<std::mutex> lock(gGatewaysMutex);
    return gGateways.count(gateway) != 0;
}

bool UnregisterGateway(void* gateway) {
    std::lock_guard<std::mutex> lock(gGatewaysMutex);
    return gGateways.erase(gateway) != 0;
}

}  // namespace

void* InstallZorvanDragGateway(void* wkWebViewPtr, void* guiViewPtr) {
    return sollance::Guarded(kGateway, "InstallZorvanDragGateway", static_cast<void*>(nullptr), [&]() -> void* {
        Log(kGateway + "InstallZorvanDragGateway called");
        Log(kGateway + "wkWebViewPtr: " + Pointer(wkWebViewPtr));
        Log(kGateway + "guiViewPtr (C++ GUIView): " + Pointer(guiViewPtr));
        // A destroyed web view handle is no web view at all.
        if (wkWebViewPtr == nullptr || !sollance::IsWebViewHandleRegistered(wkWebViewPtr)) {
            Log(kGateway + "ERROR - wkWebViewPtr is NULL!");
            return nullptr;
        }
        if (guiViewPtr == nullptr) {
            Log(kGateway + "ERROR - guiViewPtr is NULL!");
            return nullptr;
        }
        ns::Ref<ns::View> renderView(FindNSViewFromGUIView(guiViewPtr));
        if (!renderView) {
            Log(kGateway + "ERROR - Could not find NSView for guiViewPtr!");
            return nullptr;
        }
        Log(kGateway + "Found renderView: " + NameAndAddress(renderView.get()));
        // A web view handle: the platform's web view, used here only as a view.
        ns::Ref<ns::View> webView(static_cast<wk::WebView*>(wkWebViewPtr));
        Log(kGateway + "wkWebView: " + NameAndAddress(webView.get()));
        ns::Ref<ns::View> parent(webView->Superview());
        if (!parent) {
            Log(kGateway + "ERROR - WKWebView has no superview!");
            return nullptr;
        }
        Log(kGateway + "parent view: " + NameAndAddress(parent.get()));
        auto gateway = ns::MakeRef<ZorvanDragGatewayView>(webView->Frame(), renderView.get());
        gateway->SetWkWebView(webView.get());
        parent->AddSubview(gateway.get(), ns::WindowOrderingMode::Above, webView.get());
        gateway->SetAutoresizingMask(webView->GetAutoresizingMask());
        Log(kGateway + "Gateway installed successfully at " + Pointer(gateway.get()));
        // The creation reference becomes the host's.
        void* pointer = static_cast<ns::View*>(gateway.Leak());
        RegisterGateway(pointer);
        return pointer;
    });
}

void UninstallZorvanDragGateway(void* gateway) {
    if (gateway == nullptr) return;
    sollance::Guarded(kGateway, "UninstallZorvanDragGateway", [&] {
        if (!UnregisterGateway(gateway)) return;
        // The host's reference is given up however the removal goes.
        ns::Ref<ZorvanDragGatewayView> owned = ns::Ref<ZorvanDragGatewayView>::Adopt(GatewayOf(gateway));
        Log(kGateway + "Uninstalling gateway at " + Pointer(gateway));
        owned->RemoveFromSuperview();
        Log(kGateway + "Gateway uninstalled");
    });
}

void UpdateDragGatewayFrame(void* gateway, float x, float y, float width, float height) {
    if (gateway == nullptr) return;
    sollance::Guarded(kGateway, "UpdateDragGatewayFrame", [&] {
        if (!IsLiveGateway(gateway)) return;
        // The task holds the gateway until it has run, even past an uninstall.
        ns::Ref<ZorvanDragGatewayView> keep(GatewayOf(gateway));
        const cg::Rect frame = cg::RectMake(x, y, width, height);
        dispatch::Async(dispatch::GetMainQueue(), [keep, frame] { keep->SetFrame(frame); });
    });
}
