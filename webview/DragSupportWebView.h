#pragma once

#include "platform/Event.h"
#include "platform/RunLoop.h"
#include "platform/WebKit.h"
#include "platform/Window.h"

namespace sollance {

class WebViewNavigationDelegate;

// The web view behind every handle: the platform web view, its own user-interface
// delegate (the open panel for file inputs), which also takes file and URL drags and
// keeps the default run loop mode serviced while a drag hovers, becomes the keyboard
// focus when clicked or asked, turns Command+V in its window into a paste for the page
// (decided click by click) and opens the web inspector. Main thread only.
class DragSupportWebView final : public wk::WebView, public wk::UIDelegate {
public:
    DragSupportWebView() = default;
    ~DragSupportWebView() override;
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    bool AcceptsFirstResponder() const override { return true; }
    // Makes the view first responder of its window (bringing the application and the
    // window to the front); whether it now is.
    bool FocusForEditingCommands();
    bool InitWithFrame(cg::Rect frame, wk::WebViewConfiguration* configuration) override;
    void RegisterForFileURLDragTypes();
    void ViewDidMoveToSuperview() override;
    void ViewDidMoveToWindow() override;
    void MouseDown(ns::Event* event) override;
    void RightMouseDown(ns::Event* event) override;
    // Sends the action along the responder chain from this view; true when delivered.
    bool SendEditingAction(objc::Selector action);
    static bool IsSupportedCommandKeyEvent(const ns::Event* event);
    bool ContainsWindowPoint(cg::Point pointInWindow) const;
    void UpdateCommandKeyCaptureForMouseEvent(ns::Event* event);
    // The event, or null when it was taken as a paste.
    ns::Event* HandleLocalKeyEvent(ns::Event* event);
    void InstallKeyEventMonitorIfNeeded();
    void InstallMouseEventMonitorIfNeeded();
    void RemoveKeyEventMonitor();
    void RemoveMouseEventMonitor();
    void ShowInspector(ns::Object* sender);
    void WebViewRunOpenPanel(wk::WebView* webView, wk::OpenPanelParameters* parameters, wk::FrameInfo* frame,
                             OpenPanelCompletion completionHandler) override;
    ns::DragOperation DraggingEntered(ns::DraggingInfo* sender) override;
    void DraggingExited(ns::DraggingInfo* sender) override;
    void DraggingEnded(ns::DraggingInfo* sender) override;
    bool PerformDragOperation(ns::DraggingInfo* sender) override;
    void StartDragKeepAliveTimer();
    void StopDragKeepAliveTimer();
    void DragKeepAliveTick(ns::Timer* timer);
    void RemoveFromSuperview() override;

    ns::Object* GetInspector() const { return inspector.get(); }
    void SetInspector(ns::Object* newInspector) { inspector = newInspector; }
    WebViewNavigationDelegate* NavDelegate() const { return navDelegate.get(); }
    void SetNavDelegate(WebViewNavigationDelegate* delegate);
    ns::Timer* DragKeepAliveTimer() const { return dragKeepAliveTimer.get(); }
    ns::Object* KeyEventMonitor() const { return keyEventMonitor.get(); }
    ns::Object* MouseEventMonitor() const { return mouseEventMonitor.get(); }
    bool CommandKeyCaptureEnabled() const { return commandKeyCaptureEnabled; }
    void SetCommandKeyCaptureEnabled(bool enabled) { commandKeyCaptureEnabled = enabled; }

    // The six properties by key, as key-value coding reads them; the rest as the web
    // view answers.
    ns::Object* ValueForKey(const std::string& key) override;

private:
    // All main thread.
    ns::Ref<ns::Object> inspector;
    ns::Ref<WebViewNavigationDelegate> navDelegate;
    ns::Ref<ns::Timer> dragKeepAliveTimer;
    ns::Ref<ns::Object> keyEventMonitor;
    ns::Ref<ns::Object> mouseEventMonitor;
    bool commandKeyCaptureEnabled = false;
};

}  // namespace sollance
