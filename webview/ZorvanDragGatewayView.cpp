/*
 * Implements the drag gateway. Registering for four pasteboard types makes the view a drop
 * destination. Each dragging message first asks DragTargetForSender for its destination, which is
 * chosen only on entering and reused afterwards. The message is then forwarded, and exceptions
 * from the destination are swallowed. When the destination is the web view, entering and updating
 * answer copy in place of none. Exit, end and perform are passed on only when the destination
 * responds to them.
 */
#include "webview/ZorvanDragGatewayView.h"

#include "platform/Window.h"
#include "webview/Values.h"

namespace sollance {

namespace {

// The pasteboard type whose presence marks a drag of the host's own objects and sends that drag to
// the render view.
const ns::PasteboardType kHostObjectsType = "PPtrArrayPboardType";

ns::Application* App() {
    return ns::Application::Shared();
}

}  // namespace

// The render view is set here, but the web view is not: until SetWkWebView is called, a drag bound
// for the web view has no destination and is refused.
ZorvanDragGatewayView::ZorvanDragGatewayView(cg::Rect newFrame, ns::View* newGuiRenderView)
    : ns::View(newFrame), guiRenderView(newGuiRenderView) {
    RegisterForDraggedTypes({kHostObjectsType, ns::kPasteboardTypeFileURL, ns::kFilenamesPboardType,
                             ns::kPasteboardTypeURL});
}

// The class is built and registered only once, on the first call.
const objc::Class& ZorvanDragGatewayView::StaticClass() {
    // Preparing and concluding a drop are not answered, so not passed on either.
    static const objc::Class& cls = objc::ClassBuilder("ZorvanDragGatewayView", &ns::View::StaticClass())
                                        .AddFrameworkMethod("draggingEntered:")
                                        .AddFrameworkMethod("draggingUpdated:")
                                        .AddFrameworkMethod("draggingExited:")
                                        .AddFrameworkMethod("draggingEnded:")
                                        .AddFrameworkMethod("performDragOperation:")
                                        .AddFrameworkMethod("wantsPeriodicDraggingUpdates")
                                        .Register();
    return cls;
}

const objc::Class& ZorvanDragGatewayView::GetClass() const {
    return StaticClass();
}

ns::View* ZorvanDragGatewayView::HitTest(cg::Point) {
    return nullptr;  // clicks reach the web view below
}

void ZorvanDragGatewayView::DrawRect(cg::Rect) {}

// A null sender or pasteboard counts as not being the host's drag, so that drag goes to the web
// view. The flag keeps its value between drags, so a message that arrives without a preceding
// entering follows the last drag's choice.
ns::Ref<ns::View> ZorvanDragGatewayView::DragTargetForSender(ns::DraggingInfo* sender, bool isInitial) {
    if (isInitial) {
        ns::Pasteboard* pasteboard = sender ? sender->DraggingPasteboard() : nullptr;
        isForwardingToWebView = !(pasteboard && pasteboard->AvailableTypeFromArray({kHostObjectsType}));
    }
    // Lock yields an empty reference for a view that has gone away, and every caller then treats
    // the drag as having no destination.
    return isForwardingToWebView ? wkWebView.Lock() : guiRenderView.Lock();
}

// The operation a view answers for entering or updating; none when it does not answer
// the message or raises.
ns::DragOperation ZorvanDragGatewayView::forwardOperation(ns::DraggingInfo* sender, ns::View* view, bool entering) {
    // The selectors are made once and shared by every gateway.
    static const objc::Selector enteredSelector("draggingEntered:");
    static const objc::Selector updatedSelector("draggingUpdated:");
    // Checking first keeps an unanswered message from raising. For example, a view without
    // draggingUpdated: gives none and is never sent the message.
    if (view == nullptr || !view->RespondsToSelector(entering ? enteredSelector : updatedSelector))
        return ns::kDragOperationNone;
    try {
        return entering ? view->DraggingEntered(sender) : view->DraggingUpdated(sender);
    } catch (const ns::Exception&) {
        return ns::kDragOperationNone;
    }
}

ns::DragOperation ZorvanDragGatewayView::ForwardDraggingEntered(ns::DraggingInfo* sender, ns::View* view) {
    return forwardOperation(sender, view, true);
}

ns::DragOperation ZorvanDragGatewayView::ForwardDraggingUpdated(ns::DraggingInfo* sender, ns::View* view) {
    return forwardOperation(sender, view, false);
}

ns::DragOperation ZorvanDragGatewayView::DraggingEntered(ns::DraggingInfo* sender) {
    ns::Ref<ns::View> target = DragTargetForSender(sender, true);
    // The app is brought forward only for drags bound for the web view, and only when it is not
    // already active.
    if (isForwardingToWebView && !App()->IsActive()) App()->ActivateIgnoringOtherApps(true);
    const ns::DragOperation operation = ForwardDraggingEntered(sender, target.get());
    // The web view answers the page's reply to the previous update, so "none" at first:
    // the page still gets its chance to take the drop.
    if (isForwardingToWebView && operation == ns::kDragOperationNone) return ns::kDragOperationCopy;
    return operation;
}

ns::DragOperation ZorvanDragGatewayView::DraggingUpdated(ns::DraggingInfo* sender) {
    ns::Ref<ns::View> target = DragTargetForSender(sender, false);
    const ns::DragOperation operation = ForwardDraggingUpdated(sender, target.get());
    // The same substitution as on entering keeps a web-bound drag from being refused while the
    // page has not yet replied.
    if (isForwardingToWebView && operation == ns::kDragOperationNone) return ns::kDragOperationCopy;
    return operation;
}

void ZorvanDragGatewayView::forwardNotice(ns::DraggingInfo* sender, const char* message) {
    ns::Ref<ns::View> target = DragTargetForSender(sender, false);
    const objc::Selector selector(message);
    // Unlike the dragging operations, notices have no reply, so an absent destination or an
    // unanswered message just ends the call.
    if (!target || !target->RespondsToSelector(selector)) return;
    try {
        target->PerformSelector(selector, sender);
    } catch (const ns::Exception&) {
    }
}

void ZorvanDragGatewayView::DraggingExited(ns::DraggingInfo* sender) {
    forwardNotice(sender, "draggingExited:");
}

void ZorvanDragGatewayView::DraggingEnded(ns::DraggingInfo* sender) {
    forwardNotice(sender, "draggingEnded:");
}

bool ZorvanDragGatewayView::PerformDragOperation(ns::DraggingInfo* sender) {
    static const objc::Selector performSelector("performDragOperation:");
    ns::Ref<ns::View> target = DragTargetForSender(sender, false);
    // With no destination, or one that does not answer, the result is false and the drop is
    // refused.
    if (!target || !target->RespondsToSelector(performSelector)) return false;
    try {
        return target->PerformDragOperation(sender);
    } catch (const ns::Exception&) {
        return false;
    }
}

// Any key other than the three falls through to the base class. The boolean is one of the
// process-wide boxes, so the object returned for it outlives the call.
ns::Object* ZorvanDragGatewayView::ValueForKey(const std::string& key) {
    // Lent as the views' owners keep them: the gateway holds neither.
    if (key == "guiRenderView") return guiRenderView.Lock().get();
    if (key == "wkWebView") return wkWebView.Lock().get();
    if (key == "isForwardingToWebView") return BoxedBool(isForwardingToWebView);
    return ns::View::ValueForKey(key);
}

}  // namespace sollance
