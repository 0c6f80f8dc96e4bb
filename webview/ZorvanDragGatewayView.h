#pragma once

#include "platform/View.h"

namespace sollance {

// A transparent view laid over a web view, in the same parent, that is the drag
// destination for that area. When a drag enters it looks at the pasteboard once: a
// drag of the host's own objects ("PPtrArrayPboardType") goes to the host's render
// view, any other to the web view, and every later message of that drag follows.
// Clicks pass through it. Both views are held weakly: a view that has gone away is no
// destination. Main thread only.
class ZorvanDragGatewayView final : public ns::View {
public:
    // initWithFrame:guiRenderView:
    ZorvanDragGatewayView(cg::Rect frame, ns::View* guiRenderView);
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    ns::View* HitTest(cg::Point point) override;
    bool IsOpaque() const override { return false; }
    void DrawRect(cg::Rect dirty) override;

    // With isInitial (on entering) decides where this drag goes.
    ns::Ref<ns::View> DragTargetForSender(ns::DraggingInfo* sender, bool isInitial);
    ns::DragOperation ForwardDraggingEntered(ns::DraggingInfo* sender, ns::View* view);
    ns::DragOperation ForwardDraggingUpdated(ns::DraggingInfo* sender, ns::View* view);

    ns::DragOperation DraggingEntered(ns::DraggingInfo* sender) override;
    ns::DragOperation DraggingUpdated(ns::DraggingInfo* sender) override;
    void DraggingExited(ns::DraggingInfo* sender) override;
    void DraggingEnded(ns::DraggingInfo* sender) override;
    bool PerformDragOperation(ns::DraggingInfo* sender) override;
    bool WantsPeriodicDraggingUpdates() const override { return false; }

    ns::Ref<ns::View> GuiRenderView() const { return guiRenderView.Lock(); }
    void SetGuiRenderView(ns::View* view) { guiRenderView = view; }
    ns::Ref<ns::View> WkWebView() const { return wkWebView.Lock(); }
    void SetWkWebView(ns::View* view) { wkWebView = view; }
    bool IsForwardingToWebView() const { return isForwardingToWebView; }
    void SetIsForwardingToWebView(bool forwarding) { isForwardingToWebView = forwarding; }

    // The three properties by key.
    ns::Object* ValueForKey(const std::string& key) override;

private:
    ns::DragOperation forwardOperation(ns::DraggingInfo* sender, ns::View* view, bool entering);
    void forwardNotice(ns::DraggingInfo* sender, const char* message);

    // All main thread.
    ns::Weak<ns::View> guiRenderView;
    ns::Weak<ns::View> wkWebView;
    bool isForwardingToWebView = false;
};

}  // namespace sollance
