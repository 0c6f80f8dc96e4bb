#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/Pasteboard.h"
#include "platform/View.h"
#include "platform/WebKit.h"
#include "platform/Window.h"

// Control of the application framework for hosts and tests: the host's own view
// classes and views, input events at a window point (through the display server, as a
// person's would come), drags, the clipboard, answers to open panels, failure switches
// and screenshots. The plug-ins never call it. Main thread only.
namespace ui {

// Sets the toolkit up on the calling thread, which becomes the main thread. False
// when there is no display.
PLATFORM_EXPORT bool Initialize();

// Runs the main loop for a while, or until the condition holds (checked after every
// event); false when the time ran out first.
PLATFORM_EXPORT void RunFor(std::chrono::milliseconds duration);
PLATFORM_EXPORT bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// What a host view was sent, in order.
struct Received {
    std::string message;  // "mouseDown:", "draggingEntered:", "paste:", ...
    int64_t windowNumber = 0;
    cg::Point location;                       // window coordinates (events and drags)
    std::vector<ns::PasteboardType> types;    // drags: the pasteboard's types
};

// A view of the host's own: its class is one the host defined, with instance variables
// of plain data; it records what it receives and can be painted a colour.
class PLATFORM_EXPORT HostView final : public ns::View {
public:
    HostView(const objc::Class& cls, cg::Rect frame);
    const objc::Class& GetClass() const override { return viewClass; }

    const std::vector<Received>& ReceivedMessages() const { return received; }
    void ClearReceivedMessages() { received.clear(); }
    void SetBackgroundColor(std::optional<ns::Color> color);
    const std::optional<ns::Color>& BackgroundColor() const { return background; }
    // What it answers on entering and updating a drag (copy unless set).
    void SetDragOperation(ns::DragOperation operation) { dragOperation = operation; }
    bool AcceptsFirstResponder() const override { return acceptsFirstResponder; }
    void SetAcceptsFirstResponder(bool accepts) { acceptsFirstResponder = accepts; }

    void MouseDown(ns::Event* event) override;
    void RightMouseDown(ns::Event* event) override;
    void OtherMouseDown(ns::Event* event) override;
    void KeyDown(ns::Event* event) override;
    ns::DragOperation DraggingEntered(ns::DraggingInfo* sender) override;
    ns::DragOperation DraggingUpdated(ns::DraggingInfo* sender) override;
    void DraggingExited(ns::DraggingInfo* sender) override;
    void DraggingEnded(ns::DraggingInfo* sender) override;
    bool PrepareForDragOperation(ns::DraggingInfo* sender) override;
    bool PerformDragOperation(ns::DraggingInfo* sender) override;
    void ConcludeDragOperation(ns::DraggingInfo* sender) override;
    void ViewDidMoveToSuperview() override;
    void ViewDidMoveToWindow() override;
    void ViewWillMoveToSuperview(ns::View* newSuperview) override;
    void ViewWillMoveToWindow(ns::Window* newWindow) override;
    void Record(const std::string& message, ns::Event* event = nullptr, ns::DraggingInfo* drag = nullptr);

private:
    const objc::Class& viewClass;
    std::vector<Received> received;
    std::optional<ns::Color> background;
    ns::DragOperation dragOperation = ns::kDragOperationCopy;
    bool acceptsFirstResponder = false;
};

// Defines a host view class (a subclass of "NSView" unless another registered view
// class is named) with instance variables of those names. A class that takes drags
// answers every dragging message; an action ("paste:", ...) is recorded when sent.
struct HostClassSpec {
    std::string name;
    std::string superclass = "NSView";
    std::vector<std::string> ivars;
    bool takesDrags = false;
    std::vector<std::string> actions;
};
// Throws ns::Exception when the name is taken or the superclass is unknown.
PLATFORM_EXPORT const objc::Class& DefineHostViewClass(const HostClassSpec& spec);
PLATFORM_EXPORT ns::Ref<HostView> CreateHostView(const objc::Class& cls, cg::Rect frame);
// Sets a pointer-sized instance variable, looked up by name along the class chain;
// false when the class has none of that name.
PLATFORM_EXPORT bool SetIvar(ns::Object* object, const std::string& name, uintptr_t value);

// A shown window, once the display server has mapped it (at most 2 s).
PLATFORM_EXPORT ns::Ref<ns::Window> CreateHostWindow(const std::string& title, cg::Rect frame);

// Input through the display server: the window is brought to the front with the
// keyboard focus first. Each returns once the application has dispatched the event
// (at most 2 s; false otherwise).
enum class KeySide { Left, Right };
// A key press and release: `key` is one character ("v") or a key name ("Return",
// "Escape"); `modifiers` are the framework's device-independent bits to hold (Command,
// Shift, Control, Option) or to lock (Caps Lock), from the given side's keys.
PLATFORM_EXPORT bool PostKey(ns::Window* window, const std::string& key, ns::EventModifierFlags modifiers,
                             KeySide side = KeySide::Left);
// A click (press and release) of a button (0 left, 1 right, 2 middle) at a point of
// the window.
PLATFORM_EXPORT bool PostClick(ns::Window* window, cg::Point pointInWindow, int button = 0);
// Moves the pointer to a point of the screen.
PLATFORM_EXPORT bool MovePointer(cg::Point screenPoint);

// A drag driven by the platform's dragging session, from a source outside the
// application. While it runs, the run loop is in the event tracking mode. Messages go
// to the topmost visible view under the point that registered a type of the drag
// (entered/updated/exited), as the framework sends them; views that want periodic
// updates are sent draggingUpdated: every 50 ms while the drag hovers.
class PLATFORM_EXPORT DragSession {
public:
    DragSession(std::vector<ns::PasteboardItem> items, ns::DragOperation sourceMask = ns::kDragOperationEvery);
    DragSession(const DragSession&) = delete;
    DragSession& operator=(const DragSession&) = delete;
    // Cancels a drag still under way.
    ~DragSession();
    // Moves the drag to a point of a window (the first move enters it). Returns the
    // operation the destination answered (none without one).
    ns::DragOperation MoveTo(ns::Window* window, cg::Point pointInWindow);
    // Drops where the drag is. With an operation other than none: prepareForDragOperation:,
    // performDragOperation: and concludeDragOperation: (each when answered and the one
    // before agreed), otherwise draggingExited:; then draggingEnded:. True when the
    // destination performed the drop.
    bool Drop();
    // Ends without a drop: draggingExited:, then draggingEnded:.
    void Cancel();
    // The view the drag is over, or null.
    ns::View* Destination() const;
    ns::DraggingInfo* Info() const;

    struct State;

private:
    State* state;
};

// The toolkit's clipboard, which the web view's paste reads.
PLATFORM_EXPORT void SetClipboardText(const std::string& text);

// What the last open panel was asked for and what it answered.
struct OpenPanelRecord {
    bool canChooseFiles = false;
    bool canChooseDirectories = false;
    bool resolvesAliases = false;
    bool allowsMultipleSelection = false;
    bool answeredOK = false;
    std::vector<std::string> paths;
};
// The next open panel shows, then closes with this answer as soon as the main loop
// runs: OK with the paths (cut to one unless the panel allows several; directories
// dropped unless it may choose them; OK with nothing left counts as Cancel), or Cancel.
PLATFORM_EXPORT void AnswerNextOpenPanel(bool ok, std::vector<std::string> paths = {});
PLATFORM_EXPORT std::optional<OpenPanelRecord> LastOpenPanel();

// Makes another application the active one: the framework's application is inactive
// until it is activated or clicked.
PLATFORM_EXPORT void DeactivateApplication();

// Failure switches of the services.
struct Faults {
    bool webViewCreationFails = false;  // the web view's initialiser gives nothing
    bool inspectorMissing = false;      // "_inspector" gives null
    bool inspectorShowRaises = false;   // the inspector's "show" throws
    std::string preferenceKeyRaises;    // setting this preference key throws
};
PLATFORM_EXPORT void SetFaults(const Faults& faults);
PLATFORM_EXPORT Faults CurrentFaults();
// Examining the view (its class name, its subviews) throws ns::Exception.
PLATFORM_EXPORT void SetExaminationRaises(ns::View* view, bool raises);

// A picture of a window as the screen shows it.
struct Screenshot {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, row after row
};
PLATFORM_EXPORT std::optional<Screenshot> CaptureWindow(ns::Window* window);
PLATFORM_EXPORT bool SavePng(const Screenshot& screenshot, const std::string& path);

}  // namespace ui
