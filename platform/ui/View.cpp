/*
 * Implements the responder chain and the view tree. Each Responder event method passes the event
 * to the next responder, and a View's next responder is its superview or, for a content view, its
 * window. A view owns its subviews through references, while a subview's superview and window are
 * plain pointers; AddSubview, detach and moveToWindow keep those links, the widgets in the
 * window's container and the will/did notifications in step. Frames are relative to the superview:
 * resizeSubviews spreads a size change by each autoresizing mask, and conversion and hit testing
 * add up origins along the superview chain. Messages sent by name reach the C++ methods through
 * framework methods defined before the responder class is built.
 */
#include "platform/View.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/Window.h"
#include "platform/internal/Runtime.h"
#include "platform/ui/Toolkit.h"

namespace ns {

namespace {

// Wraps a typed call as an Imp. A receiver that is not a Responder is ignored, and an argument
// that is not an Event arrives as null. The Imp always returns null.
template <class Fn>
objc::Imp EventImp(Fn fn) {
    return [fn](Object* self, Object* argument) -> Object* {
        auto* responder = dynamic_cast<Responder*>(self);
        if (responder) fn(responder, dynamic_cast<Event*>(argument));
        return nullptr;
    };
}

// The same wrapping for dragging messages, with a View receiver and a DraggingInfo argument.
template <class Fn>
objc::Imp DragImp(Fn fn) {
    return [fn](Object* self, Object* argument) -> Object* {
        auto* view = dynamic_cast<View*>(self);
        if (view) fn(view, dynamic_cast<DraggingInfo*>(argument));
        return nullptr;
    };
}

// The messages every responder answers by name, and those that classes may declare
// with ClassBuilder::AddFrameworkMethod.
void DefineFrameworkMethods() {
    using objc::internal::DefineFrameworkMethod;
    DefineFrameworkMethod("mouseDown:", EventImp([](Responder* r, Event* e) { r->MouseDown(e); }));
    DefineFrameworkMethod("rightMouseDown:", EventImp([](Responder* r, Event* e) { r->RightMouseDown(e); }));
    DefineFrameworkMethod("otherMouseDown:", EventImp([](Responder* r, Event* e) { r->OtherMouseDown(e); }));
    DefineFrameworkMethod("mouseUp:", EventImp([](Responder* r, Event* e) { r->MouseUp(e); }));
    DefineFrameworkMethod("rightMouseUp:", EventImp([](Responder* r, Event* e) { r->RightMouseUp(e); }));
    DefineFrameworkMethod("otherMouseUp:", EventImp([](Responder* r, Event* e) { r->OtherMouseUp(e); }));
    DefineFrameworkMethod("keyDown:", EventImp([](Responder* r, Event* e) { r->KeyDown(e); }));
    DefineFrameworkMethod("keyUp:", EventImp([](Responder* r, Event* e) { r->KeyUp(e); }));
    DefineFrameworkMethod("flagsChanged:", EventImp([](Responder* r, Event* e) { r->FlagsChanged(e); }));
    DefineFrameworkMethod("removeFromSuperview", [](Object* self, Object*) -> Object* {
        if (auto* view = dynamic_cast<View*>(self)) view->RemoveFromSuperview();
        return nullptr;
    });
    // The operation or answer of a dragging message sent by name is dropped; call the
    // method itself to read it.
    DefineFrameworkMethod("draggingEntered:", DragImp([](View* v, DraggingInfo* i) { v->DraggingEntered(i); }));
    DefineFrameworkMethod("draggingUpdated:", DragImp([](View* v, DraggingInfo* i) { v->DraggingUpdated(i); }));
    DefineFrameworkMethod("draggingExited:", DragImp([](View* v, DraggingInfo* i) { v->DraggingExited(i); }));
    DefineFrameworkMethod("draggingEnded:", DragImp([](View* v, DraggingInfo* i) { v->DraggingEnded(i); }));
    DefineFrameworkMethod("prepareForDragOperation:",
                          DragImp([](View* v, DraggingInfo* i) { v->PrepareForDragOperation(i); }));
    DefineFrameworkMethod("performDragOperation:",
                          DragImp([](View* v, DraggingInfo* i) { v->PerformDragOperation(i); }));
    DefineFrameworkMethod("concludeDragOperation:",
                          DragImp([](View* v, DraggingInfo* i) { v->ConcludeDragOperation(i); }));
    DefineFrameworkMethod("wantsPeriodicDraggingUpdates", [](Object*, Object*) -> Object* { return nullptr; });
}

}  // namespace

const objc::Class& Responder::StaticClass() {
    static const objc::Class& cls = [] () -> const objc::Class& {
        // Defined inside the one-time initialiser so the methods exist before the builder refers
        // to them by selector.
        DefineFrameworkMethods();
        objc::ClassBuilder builder("NSResponder", &Object::StaticClass());
        // Only the event selectors are added here. removeFromSuperview is added on NSView.
        for (const char* sel : {"mouseDown:", "rightMouseDown:", "otherMouseDown:", "mouseUp:", "rightMouseUp:",
                                "otherMouseUp:", "keyDown:", "keyUp:", "flagsChanged:"})
            builder.AddFrameworkMethod(sel);
        return builder.Register();
    }();
    return cls;
}

const objc::Class& Responder::GetClass() const {
    return StaticClass();
}

void Responder::MouseDown(Event* event) {
    // Each event method here does the same thing: pass the event up the chain, or drop it when
    // there is no next responder.
    if (Responder* next = NextResponder()) next->MouseDown(event);
}
void Responder::RightMouseDown(Event* event) {
    if (Responder* next = NextResponder()) next->RightMouseDown(event);
}
void Responder::OtherMouseDown(Event* event) {
    if (Responder* next = NextResponder()) next->OtherMouseDown(event);
}
void Responder::MouseUp(Event* event) {
    if (Responder* next = NextResponder()) next->MouseUp(event);
}
void Responder::RightMouseUp(Event* event) {
    if (Responder* next = NextResponder()) next->RightMouseUp(event);
}
void Responder::OtherMouseUp(Event* event) {
    if (Responder* next = NextResponder()) next->OtherMouseUp(event);
}
void Responder::KeyDown(Event* event) {
    if (Responder* next = NextResponder()) next->KeyDown(event);
}
void Responder::KeyUp(Event* event) {
    if (Responder* next = NextResponder()) next->KeyUp(event);
}
void Responder::FlagsChanged(Event* event) {
    if (Responder* next = NextResponder()) next->FlagsChanged(event);
}

// Walks the chain from this responder, holding a reference to each one, and performs the action on
// the first that responds. Returns false if none does.
bool Responder::TryToPerform(objc::Selector action, Object* argument) {
    for (Ref<Responder> responder(this); responder; responder = responder->NextResponder()) {
        if (responder->RespondsToSelector(action)) {
            responder->PerformSelector(action, argument);
            return true;
        }
    }
    return false;
}

const objc::Class& Layer::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("CALayer", &Object::StaticClass()).Register();
    return cls;
}

View::View(cg::Rect newFrame) : frame(newFrame) {}

View::~View() {
    // Subviews outlive this view only through references of their own.
    for (const Ref<View>& sub : subviews) {
        // Clears the back pointers, so a subview kept alive elsewhere does not point at a
        // destroyed view.
        sub->superview = nullptr;
        sub->window = nullptr;
    }
}

const objc::Class& View::StaticClass() {
    static const objc::Class& cls =
        objc::ClassBuilder("NSView", &Responder::StaticClass()).AddFrameworkMethod("removeFromSuperview").Register();
    return cls;
}

const objc::Class& View::GetClass() const {
    return StaticClass();
}

std::string View::ClassName() const {
    // Throws while the examination fault is set for this view. Subviews does the same.
    if (examinationRaises)
        throw Exception("NSInternalInconsistencyException", "the view cannot be examined");
    return Object::ClassName();
}

std::vector<Ref<View>> View::Subviews() const {
    if (examinationRaises)
        throw Exception("NSInternalInconsistencyException", "the view cannot be examined");
    return subviews;
}

// A view counts as its own descendant. The walk goes up through superviews.
bool View::IsDescendantOf(const View* view) const {
    for (const View* v = this; v != nullptr; v = v->superview)
        if (v == view) return true;
    return false;
}

namespace {
GtkWidget* ContainerOf(Window* window) {
    // The container is the single child of the window's GTK toplevel. Null when there is no
    // window.
    return window ? static_cast<GtkWidget*>(gtk_bin_get_child(GTK_BIN(window->ToolkitWindow()))) : nullptr;
}
}  // namespace

void View::SetFrame(cg::Rect newFrame) {
    const cg::Size old = frame.size;
    frame = newFrame;
    // Subviews are laid out only when the size changes. A move alone just tells the window its
    // layout changed.
    if (old.width != newFrame.size.width || old.height != newFrame.size.height) resizeSubviews(old);
    if (window) window->LayoutChanged();
}

// Distributes the change of size among the flexible parts of each subview.
void View::resizeSubviews(cg::Size oldSize) {
    const double dw = frame.size.width - oldSize.width;
    const double dh = frame.size.height - oldSize.height;
    for (const Ref<View>& sub : subviews) {
        const AutoresizingMask mask = sub->autoresizingMask;
        if (mask == kViewNotSizable) continue;
        cg::Rect f = sub->frame;
        // Splits one axis's delta equally among the flexible parts that are set, and applies only
        // the origin's and size's shares. For example, if the width grows by 30 with MinXMargin
        // and WidthSizable set, x and width each grow by 15.
        auto share = [](double delta, bool a, bool b, bool c, double& pa, double& pb) {
            const int parts = int(a) + int(b) + int(c);
            if (parts == 0) return;
            const double each = delta / parts;
            if (a) pa += each;
            if (b) pb += each;
        };
        double x = f.origin.x, w = f.size.width, y = f.origin.y, h = f.size.height;
        share(dw, mask & kViewMinXMargin, mask & kViewWidthSizable, mask & kViewMaxXMargin, x, w);
        share(dh, mask & kViewMinYMargin, mask & kViewHeightSizable, mask & kViewMaxYMargin, y, h);
        // Negative sizes are clamped to 0. SetFrame recurses into the subview's own subviews when
        // its size changed.
        sub->SetFrame({{x, y}, {std::max(0.0, w), std::max(0.0, h)}});
    }
}

void View::SetHidden(bool newHidden) {
    if (hidden == newHidden) return;
    hidden = newHidden;
    if (window) window->LayoutChanged();
}

bool View::IsHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v != nullptr; v = v->superview)
        if (v->hidden) return true;
    return false;
}

void View::AddSubview(View* view) {
    // Appends above every existing subview.
    AddSubview(view, WindowOrderingMode::Above, nullptr);
}

void View::AddSubview(View* view, WindowOrderingMode place, View* relativeTo) {
    // Ignores null, Out, the view itself and any ancestor of this view, which would form a cycle.
    // If relativeTo is found, Above inserts just after it and Below at its index. Without it,
    // Above appends and Below inserts at 0. For example, subviews [a, b, c] with Below b gives
    // index 1.
    if (view == nullptr || place == WindowOrderingMode::Out || view == this || IsDescendantOf(view)) return;
    // Keeps the view alive while detach drops its old superview's reference.
    Ref<View> keep(view);
    if (view->superview != nullptr) view->detach();
    size_t index = subviews.size();
    auto it = std::find_if(subviews.begin(), subviews.end(), [&](const Ref<View>& v) { return v.get() == relativeTo; });
    if (it != subviews.end())
        index = size_t(it - subviews.begin()) + (place == WindowOrderingMode::Above ? 1 : 0);
    else if (place == WindowOrderingMode::Below)
        index = 0;
    attach(view, index);
}

// Notifies in a fixed order: will-move-to-superview, then will-move-to-window if the window
// differs, then insertion and links, the window move, did-move-to-superview, and finally
// DidAddSubview on the parent. The index is clamped to the end.
void View::attach(View* view, size_t index) {
    Ref<View> keep(view);
    view->ViewWillMoveToSuperview(this);
    // Compared before insertion, while view->window still holds the old window.
    const bool windowChanges = view->window != window;
    if (windowChanges) view->ViewWillMoveToWindow(window);
    subviews.insert(subviews.begin() + std::ptrdiff_t(std::min(index, subviews.size())), keep);
    view->superview = this;
    if (windowChanges) view->moveToWindow(window);
    view->ViewDidMoveToSuperview();
    DidAddSubview(view);
    if (window) window->LayoutChanged();
}

// Takes the view out of its superview, with the notifications of a removal.
void View::detach() {
    View* parent = superview;
    if (parent == nullptr) return;
    Ref<View> keep(this);
    Window* oldWindow = window;
    parent->WillRemoveSubview(this);
    ViewWillMoveToSuperview(nullptr);
    if (oldWindow) ViewWillMoveToWindow(nullptr);
    auto it = std::find_if(parent->subviews.begin(), parent->subviews.end(),
                           [&](const Ref<View>& v) { return v.get() == this; });
    // Erasing drops the parent's reference. keep holds the view until the notifications finish.
    if (it != parent->subviews.end()) parent->subviews.erase(it);
    superview = nullptr;
    // The subtree leaves a window only if it was in one. The old window is then asked to lay out
    // again.
    if (oldWindow) moveToWindow(nullptr);
    ViewDidMoveToSuperview();
    if (oldWindow) oldWindow->LayoutChanged();
}

void View::RemoveFromSuperview() {
    detach();
}

// Sets the window of the view and its subtree, then tells them, parents first.
void View::moveToWindow(Window* newWindow) {
    // A breadth-first walk: the vector grows while it is indexed, so every subview is visited
    // after its parent. This view's will-notice was already sent by attach or detach, so it is
    // skipped.
    std::vector<Ref<View>> tree{Ref<View>(this)};
    for (size_t i = 0; i < tree.size(); ++i) {
        View* v = tree[i].get();
        if (v != this) v->ViewWillMoveToWindow(newWindow);
        v->window = newWindow;
        for (const Ref<View>& sub : v->subviews) tree.push_back(sub);
    }
    // In the second pass, each view's widget leaves its current parent and joins the new window's
    // container, if there is one, before the view receives ViewDidMoveToWindow.
    for (const Ref<View>& v : tree) {
        if (GtkWidget* widget = static_cast<GtkWidget*>(v->ToolkitWidget())) {
            if (GtkWidget* parent = gtk_widget_get_parent(widget)) ui::internal::ContainerRemove(parent, widget);
            if (GtkWidget* container = ContainerOf(newWindow)) ui::internal::ContainerAdd(container, widget);
        }
        v->ViewDidMoveToWindow();
    }
}

void View::SetWantsLayer(bool wants) {
    // A layer is created only when none exists, so repeated calls keep the same layer. Passing
    // false drops it.
    if (wants && !layer) layer = MakeRef<Layer>();
    if (!wants) layer = nullptr;
}

void View::SetNeedsDisplay(bool needs) {
    needsDisplay = needs;
    if (needs && window) window->LayoutChanged();
}

// Adds the origins of every superview: a view at (5, 5) in a superview at (10, 20) is at (15, 25)
// in the window. Sizes play no part.
cg::Rect View::FrameInWindow() const {
    cg::Rect rect = frame;
    for (const View* v = superview; v != nullptr; v = v->superview) {
        rect.origin.x += v->frame.origin.x;
        rect.origin.y += v->frame.origin.y;
    }
    return rect;
}

cg::Point View::ConvertPointFromView(cg::Point point, const View* view) const {
    // A null view means the point is already in window coordinates.
    cg::Point inWindow = point;
    if (view != nullptr) {
        const cg::Rect other = view->FrameInWindow();
        inWindow = {point.x + other.origin.x, point.y + other.origin.y};
    }
    const cg::Rect mine = FrameInWindow();
    return {inWindow.x - mine.origin.x, inWindow.y - mine.origin.y};
}

cg::Point View::ConvertPointToView(cg::Point point, const View* view) const {
    const cg::Rect mine = FrameInWindow();
    const cg::Point inWindow{point.x + mine.origin.x, point.y + mine.origin.y};
    if (view == nullptr) return inWindow;
    const cg::Rect other = view->FrameInWindow();
    return {inWindow.x - other.origin.x, inWindow.y - other.origin.y};
}

View* View::HitTest(cg::Point point) {
    // The point is in the superview's coordinates. It is tested against this frame, made local,
    // and offered to subviews from the last (topmost) down. A hidden view and its whole subtree
    // never hit.
    if (hidden || !PointInRect(point, frame)) return nullptr;
    const cg::Point local{point.x - frame.origin.x, point.y - frame.origin.y};
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (View* hit = (*it)->HitTest(local)) return hit;
    return this;
}

void View::DrawRect(cg::Rect) {}

void View::RegisterForDraggedTypes(const std::vector<PasteboardType>& types) {
    // Replaces the registered types, dropping duplicates and keeping the order in which each type
    // first appears.
    draggedTypes.clear();
    for (const PasteboardType& type : types)
        if (std::find(draggedTypes.begin(), draggedTypes.end(), type) == draggedTypes.end())
            draggedTypes.push_back(type);
}

void View::UnregisterDraggedTypes() {
    draggedTypes.clear();
}

void View::ViewWillMoveToSuperview(View*) {}
void View::ViewDidMoveToSuperview() {}
void View::ViewWillMoveToWindow(Window*) {}
void View::ViewDidMoveToWindow() {}
void View::DidAddSubview(View*) {}
void View::WillRemoveSubview(View*) {}

// Default dragging answers: refuse the drag, agree to prepare, and decline to perform.
DragOperation View::DraggingEntered(DraggingInfo*) {
    return kDragOperationNone;
}
DragOperation View::DraggingUpdated(DraggingInfo*) {
    return kDragOperationNone;
}
void View::DraggingExited(DraggingInfo*) {}
void View::DraggingEnded(DraggingInfo*) {}
bool View::PrepareForDragOperation(DraggingInfo*) {
    return true;
}
bool View::PerformDragOperation(DraggingInfo*) {
    return false;
}
void View::ConcludeDragOperation(DraggingInfo*) {}

Responder* View::NextResponder() const {
    if (superview) return superview;
    // Only the content view links to the window. Any other view without a superview ends the
    // chain.
    if (window && window->ContentView() == this) return window;
    return nullptr;
}

std::string View::Description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // Uses GetClass directly rather than ClassName, so it does not throw under the examination
    // fault.
    return "<" + GetClass().Name() + ": " + address + ">";
}

}  // namespace ns
