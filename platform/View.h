#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/Geometry.h"
#include "platform/Pasteboard.h"

// Responders and the view tree of the application framework. Frames are in the
// superview's coordinates and every view is flipped: the origin is the top-left
// corner and y grows downwards. Main thread only.
namespace ns {

class Window;

// Something that takes events and actions, and passes what it does not handle to its
// next responder.
class PLATFORM_EXPORT Responder : public virtual Object {
public:
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    // View: its superview, or its window for a window's content view. Lent.
    virtual Responder* NextResponder() const { return nullptr; }
    virtual bool AcceptsFirstResponder() const { return false; }
    virtual bool BecomeFirstResponder() { return true; }
    virtual bool ResignFirstResponder() { return true; }

    // Each passes the event to the next responder unless overridden.
    virtual void MouseDown(Event* event);
    virtual void RightMouseDown(Event* event);
    virtual void OtherMouseDown(Event* event);
    virtual void MouseUp(Event* event);
    virtual void RightMouseUp(Event* event);
    virtual void OtherMouseUp(Event* event);
    virtual void KeyDown(Event* event);
    virtual void KeyUp(Event* event);
    virtual void FlagsChanged(Event* event);

    // Performs the action when this responder answers it, else asks the next one;
    // false when no responder of the chain answers.
    bool TryToPerform(objc::Selector action, Object* argument);
};

// Flexible parts of a view when its superview changes size.
using AutoresizingMask = uint64_t;
constexpr AutoresizingMask kViewNotSizable = 0;
constexpr AutoresizingMask kViewMinXMargin = 1;
constexpr AutoresizingMask kViewWidthSizable = 2;
constexpr AutoresizingMask kViewMaxXMargin = 4;
constexpr AutoresizingMask kViewMinYMargin = 8;
constexpr AutoresizingMask kViewHeightSizable = 16;
constexpr AutoresizingMask kViewMaxYMargin = 32;

enum class WindowOrderingMode : int64_t { Below = -1, Out = 0, Above = 1 };

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static Color White() { return {1, 1, 1, 1}; }
    bool operator==(const Color& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
};

// The layer of a layer-backed view: drawing attributes kept as data.
class PLATFORM_EXPORT Layer final : public virtual Object {
public:
    bool IsOpaque() const { return opaque; }
    void SetOpaque(bool newOpaque) { opaque = newOpaque; }
    // Nothing: transparent.
    const std::optional<Color>& BackgroundColor() const { return background; }
    void SetBackgroundColor(std::optional<Color> color) { background = color; }
    double ZPosition() const { return zPosition; }
    void SetZPosition(double z) { zPosition = z; }
    const objc::Class& GetClass() const override;

private:
    bool opaque = false;
    std::optional<Color> background;
    double zPosition = 0;
};

class PLATFORM_EXPORT View : public Responder {
public:
    explicit View(cg::Rect frame);
    ~View() override;
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    cg::Rect Frame() const { return frame; }
    // Resizes the subviews by their autoresizing masks when the size changes.
    virtual void SetFrame(cg::Rect frame);
    // {0, 0, width, height}
    cg::Rect Bounds() const { return {{0, 0}, frame.size}; }

    // Lent; null when there is none.
    View* Superview() const { return superview; }
    Window* GetWindow() const { return window; }
    // May throw Exception when the platform's examination fault is set on the view.
    std::vector<Ref<View>> Subviews() const;
    bool IsDescendantOf(const View* view) const;

    bool IsHidden() const { return hidden; }
    virtual void SetHidden(bool hidden);
    bool IsHiddenOrHasHiddenAncestor() const;

    // Adds the view as the topmost subview. A view with another superview leaves it
    // first. Notifications, in this order: viewWillMoveToSuperview:,
    // viewWillMoveToWindow: (to the view and its subviews, only when the window
    // changes), viewDidMoveToWindow (likewise), viewDidMoveToSuperview, then
    // didAddSubview: to this view.
    void AddSubview(View* view);
    // Above or below `relativeTo` (null: above or below all); Out does nothing.
    void AddSubview(View* view, WindowOrderingMode place, View* relativeTo);
    // willRemoveSubview: to the superview, viewWillMoveToSuperview: (null),
    // viewWillMoveToWindow: (null) when in a window, then viewDidMoveToWindow and
    // viewDidMoveToSuperview. Nothing without a superview.
    virtual void RemoveFromSuperview();

    AutoresizingMask GetAutoresizingMask() const { return autoresizingMask; }
    void SetAutoresizingMask(AutoresizingMask mask) { autoresizingMask = mask; }
    bool WantsLayer() const { return layer != nullptr; }
    void SetWantsLayer(bool wants);
    // Null unless the view wants a layer. Lent.
    Layer* GetLayer() const { return layer.get(); }
    void SetNeedsDisplay(bool needs);
    bool NeedsDisplay() const { return needsDisplay; }

    // Between this view's coordinates and another view's of the same window (null:
    // the window's).
    cg::Point ConvertPointFromView(cg::Point point, const View* view) const;
    cg::Point ConvertPointToView(cg::Point point, const View* view) const;
    // The frame in the window's coordinates.
    cg::Rect FrameInWindow() const;

    // The deepest visible view at a point of the superview's coordinates: a subview
    // (topmost first) or this view; null when the point is outside.
    virtual View* HitTest(cg::Point point);
    virtual bool IsOpaque() const { return false; }
    virtual void DrawRect(cg::Rect dirty);

    // Types this view accepts in drags, in the order given.
    void RegisterForDraggedTypes(const std::vector<PasteboardType>& types);
    void UnregisterDraggedTypes();
    const std::vector<PasteboardType>& RegisteredDraggedTypes() const { return draggedTypes; }

    virtual void ViewWillMoveToSuperview(View* newSuperview);
    virtual void ViewDidMoveToSuperview();
    virtual void ViewWillMoveToWindow(Window* newWindow);
    virtual void ViewDidMoveToWindow();
    virtual void DidAddSubview(View* subview);
    virtual void WillRemoveSubview(View* subview);

    // The dragging destination's messages. A view answers them only when its class
    // says so (RespondsToSelector); the platform sends them to such views only.
    virtual DragOperation DraggingEntered(DraggingInfo* sender);
    virtual DragOperation DraggingUpdated(DraggingInfo* sender);
    virtual void DraggingExited(DraggingInfo* sender);
    virtual void DraggingEnded(DraggingInfo* sender);
    virtual bool PrepareForDragOperation(DraggingInfo* sender);
    virtual bool PerformDragOperation(DraggingInfo* sender);
    virtual void ConcludeDragOperation(DraggingInfo* sender);
    virtual bool WantsPeriodicDraggingUpdates() const { return true; }

    Responder* NextResponder() const override;
    std::string Description() const override;
    // Throws Exception when the platform's examination fault is set on the view.
    std::string ClassName() const override;

    // For the platform: the toolkit widget that shows this view, if any.
    virtual void* ToolkitWidget() const { return nullptr; }
    // For the platform's examination fault.
    void SetExaminationRaises(bool raises) { examinationRaises = raises; }
    bool ExaminationRaises() const { return examinationRaises; }

private:
    void attach(View* view, size_t index);
    void detach();
    void moveToWindow(Window* window);
    void resizeSubviews(cg::Size oldSize);
    friend class Window;

    cg::Rect frame;
    View* superview = nullptr;  // not owned: the superview owns this view
    Window* window = nullptr;   // not owned
    std::vector<Ref<View>> subviews;
    bool hidden = false;
    bool needsDisplay = false;
    bool examinationRaises = false;
    AutoresizingMask autoresizingMask = kViewNotSizable;
    Ref<Layer> layer;
    std::vector<PasteboardType> draggedTypes;
};

}  // namespace ns
