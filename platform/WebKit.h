#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/View.h"

// The platform web view: a view of the framework's tree that shows a real web engine,
// with its configuration and preferences, navigation and user-interface delegates,
// script evaluation, history and inspector. Main thread only; delegates and
// completion handlers are called on the main thread, never inside the call that
// started the work.
namespace wk {

class WebView;

// Settings by key: "developerExtrasEnabled", "javaScriptCanOpenWindowsAutomatically",
// "allowsInlineMediaPlayback" and "javaScriptEnabled", each a boolean (an
// ns::Number). Any other key throws ns::Exception ("NSUnknownKeyException").
class PLATFORM_EXPORT Preferences final : public virtual ns::Object {
public:
    const objc::Class& GetClass() const override;
    ns::Object* ValueForKey(const std::string& key) override;
    void SetValueForKey(ns::Object* value, const std::string& key) override;

    struct Values {
        bool developerExtrasEnabled = false;
        bool javaScriptCanOpenWindowsAutomatically = false;
        bool allowsInlineMediaPlayback = false;
        bool javaScriptEnabled = true;
    };
    const Values& GetValues() const { return values; }

private:
    Values values;
    std::vector<ns::Ref<ns::Object>> handedOut;  // keeps values returned by ValueForKey
};

class PLATFORM_EXPORT WebViewConfiguration final : public virtual ns::Object {
public:
    WebViewConfiguration();
    const objc::Class& GetClass() const override;
    // Lent; the configuration owns it.
    Preferences* GetPreferences() const { return preferences.get(); }
    bool SuppressesIncrementalRendering() const { return suppressesIncrementalRendering; }
    void SetSuppressesIncrementalRendering(bool suppresses) { suppressesIncrementalRendering = suppresses; }

private:
    ns::Ref<Preferences> preferences;
    bool suppressesIncrementalRendering = false;
};

// One navigation, from its start to its end.
class PLATFORM_EXPORT Navigation final : public virtual ns::Object {
public:
    const objc::Class& GetClass() const override;
};

class PLATFORM_EXPORT FrameInfo final : public virtual ns::Object {
public:
    explicit FrameInfo(bool newMainFrame) : mainFrame(newMainFrame) {}
    bool IsMainFrame() const { return mainFrame; }
    const objc::Class& GetClass() const override;

private:
    bool mainFrame;
};

class PLATFORM_EXPORT OpenPanelParameters final : public virtual ns::Object {
public:
    OpenPanelParameters(bool newAllowsMultipleSelection, bool newAllowsDirectories)
        : allowsMultipleSelection(newAllowsMultipleSelection), allowsDirectories(newAllowsDirectories) {}
    bool AllowsMultipleSelection() const { return allowsMultipleSelection; }
    bool AllowsDirectories() const { return allowsDirectories; }
    const objc::Class& GetClass() const override;

private:
    bool allowsMultipleSelection;
    bool allowsDirectories;
};

// How a navigation ended. Every navigation the web view starts ends in exactly one
// of the three: a failure before the page was committed (provisional), a failure
// after it, or the finish. The defaults do nothing.
class PLATFORM_EXPORT NavigationDelegate : public virtual ns::Object {
public:
    virtual void WebViewDidFailProvisionalNavigation(WebView* webView, Navigation* navigation,
                                                     const ns::Error& error);
    virtual void WebViewDidFailNavigation(WebView* webView, Navigation* navigation, const ns::Error& error);
    virtual void WebViewDidFinishNavigation(WebView* webView, Navigation* navigation);
};

// Answers a page's requests for the user interface. A page's request for a new window
// is always refused. The default answers a file input with no files.
class PLATFORM_EXPORT UIDelegate : public virtual ns::Object {
public:
    // Call the handler once, now or later, with the chosen file URLs or nothing
    // (cancelled). A handler dropped without being called counts as cancelled.
    using OpenPanelCompletion = std::function<void(const std::optional<std::vector<ns::URL>>& urls)>;
    virtual void WebViewRunOpenPanel(WebView* webView, OpenPanelParameters* parameters, FrameInfo* frame,
                                     OpenPanelCompletion completionHandler);
};

// The web inspector of one web view; it answers "show".
class PLATFORM_EXPORT Inspector final : public virtual ns::Object {
public:
    explicit Inspector(WebView* webView);
    const objc::Class& GetClass() const override;
    // Opens it (in a window of its own). Throws ns::Exception under the platform's
    // inspector fault.
    void Show();
    // Whether its window is open.
    bool IsVisible() const;

private:
    ns::Weak<WebView> webView;
};

// A request to load a URL.
struct URLRequest {
    ns::URL url;
    static URLRequest RequestWithURL(const ns::URL& url) { return URLRequest{url}; }
};

class PLATFORM_EXPORT WebView : public ns::View {
public:
    // Not usable until initialised: a subclass calls InitWithFrame from its own
    // initialiser.
    WebView();
    ~WebView() override;
    // A web view, or null when it cannot be made.
    static ns::Ref<WebView> Create(cg::Rect frame, WebViewConfiguration* configuration);
    // The designated initialiser: false when the web engine could not make the view
    // (the object must then be dropped).
    virtual bool InitWithFrame(cg::Rect frame, WebViewConfiguration* configuration);
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    // Held weakly.
    void SetNavigationDelegate(NavigationDelegate* delegate);
    ns::Ref<NavigationDelegate> GetNavigationDelegate() const { return navigationDelegate.Lock(); }
    void SetUIDelegate(UIDelegate* delegate);
    ns::Ref<UIDelegate> GetUIDelegate() const { return uiDelegate.Lock(); }
    // Lent.
    WebViewConfiguration* Configuration() const { return configuration.get(); }

    ns::Ref<Navigation> LoadRequest(const URLRequest& request);
    // Nothing before the first load.
    std::optional<ns::URL> URL() const;
    std::string Title() const;
    bool IsLoading() const;
    bool CanGoBack() const;
    bool CanGoForward() const;
    ns::Ref<Navigation> GoBack();
    ns::Ref<Navigation> GoForward();
    ns::Ref<Navigation> Reload();
    void StopLoading();

    // Runs a script in the page. The result is converted: strings, numbers, booleans,
    // arrays, objects (ns::String, ns::Number, ns::Array, ns::Dictionary), null as
    // ns::Null, undefined as nothing. A script that throws gives an error of the
    // domain "WKErrorDomain", code 4, with "WKJavaScriptExceptionMessage" in its user
    // information; a result of another type gives code 5. The completion's result is
    // lent for the call.
    using JavaScriptCompletion = std::function<void(ns::Object* result, ns::ErrorPtr error)>;
    void EvaluateJavaScript(const std::string& script, JavaScriptCompletion completionHandler);

    // "_inspector": the web inspector (null when there is none).
    ns::Object* ValueForKey(const std::string& key) override;

    // Sent by name through the responder chain: "paste:" pastes the clipboard into the
    // page's focused field.
    void Paste(ns::Object* sender);

    bool AcceptsFirstResponder() const override { return true; }
    bool BecomeFirstResponder() override;
    // Clicks and keys go to the page.
    void MouseDown(ns::Event* event) override;
    void RightMouseDown(ns::Event* event) override;
    void OtherMouseDown(ns::Event* event) override;
    void KeyDown(ns::Event* event) override;
    void KeyUp(ns::Event* event) override;

    // Drags of files and URLs reach the page as DOM drag events (dragenter, dragover,
    // dragleave, drop) at the drag's point; the drop carries the files' contents. The
    // operation answered is the one the page chose for the previous update (none
    // until it has answered, copy once its dragover handler called preventDefault).
    ns::DragOperation DraggingEntered(ns::DraggingInfo* sender) override;
    ns::DragOperation DraggingUpdated(ns::DraggingInfo* sender) override;
    void DraggingExited(ns::DraggingInfo* sender) override;
    void DraggingEnded(ns::DraggingInfo* sender) override;
    bool PrepareForDragOperation(ns::DraggingInfo* sender) override;
    bool PerformDragOperation(ns::DraggingInfo* sender) override;

    void* ToolkitWidget() const override { return widget; }

    struct Private;

private:
    void dispatchDragEvent(const char* type, ns::DraggingInfo* sender, bool withContents);

    ns::Ref<WebViewConfiguration> configuration;
    ns::Weak<NavigationDelegate> navigationDelegate;
    ns::Weak<UIDelegate> uiDelegate;
    ns::Ref<Inspector> inspector;
    void* widget = nullptr;  // WebKitWebView, one reference owned
    Private* impl = nullptr;
    ns::DragOperation pageDragOperation = ns::kDragOperationNone;
};

}  // namespace wk
