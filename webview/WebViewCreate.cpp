// The two creating exports: a web view in a host view found by the host's view object
// or by window title, configured, attached, loading its first page and registered.
#include "webview/DragSupportWebView.h"
#include "webview/ExportGuard.h"
#include "webview/HandleRegistry.h"
#include "webview/Sollance.h"
#include "webview/Text.h"
#include "webview/Values.h"
#include "webview/WebViewNavigationDelegate.h"

namespace sollance {

namespace {

// What the create by window title leaves out.
struct CreateStyle {
    // kByGuiView sets all four flags and kByWindowTitle clears all four. A window-title creation
    // therefore logs nothing and leaves incremental rendering, layer opacity, background and
    // visibility at their defaults.
    bool setsIncrementalRendering;
    bool logsCreation;
    bool fullLayerSetUp;  // opaque white layer, shown
    bool logsAttachment;  // and marks the parent for display
};
constexpr CreateStyle kByGuiView{true, true, true, true};
constexpr CreateStyle kByWindowTitle{false, false, false, false};

// Makes a fresh configuration for each web view. The developer-extras key is set outside the try,
// so an exception there leaves CreateIn and reaches the export's guard. The other two keys are
// best effort: if setting them raises, the failure is only logged.
ns::Ref<wk::WebViewConfiguration> MakeConfiguration(const CreateStyle& style) {
    auto configuration = ns::MakeRef<wk::WebViewConfiguration>();
    wk::Preferences* preferences = configuration->GetPreferences();
    preferences->SetValueForKey(BoxedBool(true), "developerExtrasEnabled");
    try {
        preferences->SetValueForKey(BoxedBool(true), "allowsInlineMediaPlayback");
        preferences->SetValueForKey(BoxedBool(true), "javaScriptCanOpenWindowsAutomatically");
    } catch (const ns::Exception& e) {
        Log(kSollance + "Warning setting preferences: " + e.Reason());
    }
    if (style.setsIncrementalRendering) configuration->SetSuppressesIncrementalRendering(false);
    return configuration;
}

// Takes an attached web view out of its parent again unless the creation completed:
// a handle the host never received must leave nothing behind in its view.
class DetachUnlessKept {
public:
    explicit DetachUnlessKept(DragSupportWebView* newView) : view(newView) {}
    // Exceptions from removal are swallowed because this destructor can run during unwinding, and
    // an exception escaping it there would end the process.
    ~DetachUnlessKept() {
        if (view == nullptr) return;
        try {
            view->RemoveFromSuperview();
        } catch (...) {
        }
    }
    // Called only after the handle is registered. From then on the destructor leaves the view
    // attached.
    void Keep() { view = nullptr; }

private:
    DragSupportWebView* view;
};

// Returns the registered handle, or null when initialization fails. The Ref is declared before the
// guard, so on a throw the guard detaches the view first and the Ref then drops the still-unkept
// reference.
void* CreateIn(ns::View* parent, const char* url, cg::Rect frame, const CreateStyle& style) {
    ns::Ref<wk::WebViewConfiguration> configuration = MakeConfiguration(style);
    auto webView = ns::MakeRef<DragSupportWebView>();
    if (!webView->InitWithFrame(frame, configuration.get())) {
        Log(kSollance + "ERROR - the web view could not be created");
        return nullptr;
    }
    if (style.logsCreation) Log(kSollance + "Created DragSupportWebView at frame: " + ns::StringFromRect(frame));

    // The shared delegate is set in two places: the framework's delegate slot, and the view's own
    // NavDelegate, which WebView_HasValidContent reads to ask about this view's failures.
    WebViewNavigationDelegate* delegate = SharedNavigationDelegate();
    webView->SetNavigationDelegate(delegate);
    webView->SetNavDelegate(delegate);
    // The web view serves as its own UI delegate.
    webView->SetUIDelegate(webView.get());

    webView->SetWantsLayer(true);
    ns::Layer* layer = webView->GetLayer();
    if (style.fullLayerSetUp) {
        layer->SetOpaque(true);
        layer->SetBackgroundColor(ns::Color::White());
    }
    // Set in both styles, this lifts the web view's layer above sibling layers that keep the
    // default z position.
    layer->SetZPosition(1000.0);
    webView->SetAutoresizingMask(ns::kViewWidthSizable | ns::kViewHeightSizable);
    if (style.fullLayerSetUp) webView->SetHidden(false);

    if (style.logsAttachment) Log(kSollance + "Adding webView to parent view: " + Describe(parent));
    parent->AddSubview(webView.get());
    // Armed right after attaching, so from here any throw from logging, loading or registering
    // takes the view back out of its parent.
    DetachUnlessKept detach(webView.get());
    if (style.logsAttachment) {
        Log(kSollance + "WebView added to superview, registeredDraggedTypes: " +
            ns::DescriptionOfStrings(webView->RegisteredDraggedTypes()));
        parent->SetNeedsDisplay(true);
    }

    // A text that gives no URL is passed over.
    if (const std::optional<std::string> text = StringFromUtf8(url); text && !text->empty())
        if (const std::optional<ns::URL> target = ns::URL::WithString(*text))
            webView->LoadRequest(wk::URLRequest::RequestWithURL(*target));

    // Registering makes the handle live for the other exports. Keep comes after it, so a throw
    // from registering still detaches the view.
    void* handle = HandleOf(webView.get());
    RegisterWebViewHandle(handle);
    detach.Keep();
    // WebView_Destroy adopts this reference back after unregistering the handle.
    webView.Leak();  // the handle's owning reference
    return handle;
}

}  // namespace

}  // namespace sollance

using sollance::kSollance;

// The float coordinates are widened into a rect in the parent's coordinates. A GUI view that maps
// to no NSView gives null without any log entry.
void* WebView_Create(void* guiViewPtr, const char* url, float x, float y, float width, float height) {
    return sollance::Guarded(kSollance, "WebView_Create", static_cast<void*>(nullptr), [&]() -> void* {
        ns::Ref<ns::View> parent(FindNSViewFromGUIView(guiViewPtr));
        if (!parent) return nullptr;
        return sollance::CreateIn(parent.get(), url, cg::RectMake(x, y, width, height), sollance::kByGuiView);
    });
}

// A null title is logged as "(null)"; the parent search itself receives the raw pointer.
void* WebView_CreateByWindowTitle(const char* windowTitle, const char* url, float x, float y, float width,
                                  float height) {
    return sollance::Guarded(kSollance, "WebView_CreateByWindowTitle", static_cast<void*>(nullptr), [&]() -> void* {
        ns::Ref<ns::View> parent(FindNSViewByWindowTitle(windowTitle));
        if (!parent) {
            sollance::Log(kSollance + "Failed to find parent NSView for window: " +
                          (windowTitle ? windowTitle : "(null)"));
            return nullptr;
        }
        return sollance::CreateIn(parent.get(), url, cg::RectMake(x, y, width, height), sollance::kByWindowTitle);
    });
}
