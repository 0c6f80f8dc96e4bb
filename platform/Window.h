#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/Geometry.h"
#include "platform/View.h"

// Windows and the application of the framework, shown as real top-level windows of the
// toolkit. Screen coordinates have their origin at the top-left corner of the screen.
// Main thread only.
namespace ns {

class PLATFORM_EXPORT Window final : public Responder {
public:
    // A new visible top-level window with a content view of the frame's size. Its
    // frame is its content area (there is no title bar). Throws Exception
    // ("NSInternalInconsistencyException") when there is no display.
    static Ref<Window> Create(cg::Rect frame, const std::string& title);
    ~Window() override;
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    const std::string& Title() const { return title; }
    void SetTitle(const std::string& title);
    // Unique in the process, from 1; never reused.
    int64_t WindowNumber() const { return number; }
    bool IsVisible() const { return visible && !closed; }
    bool IsKeyWindow() const;
    bool IsMainWindow() const;

    cg::Rect Frame() const { return frame; }
    void SetFrame(cg::Rect frame);
    // Lent; the window owns it.
    View* ContentView() const { return contentView.get(); }
    void SetContentView(View* view);

    // Makes it the key and the main window, shows it in front and gives it the
    // keyboard focus.
    void MakeKeyAndOrderFront(Object* sender);
    void MakeKeyWindow();
    void MakeMainWindow();
    void OrderFront(Object* sender);
    void OrderOut(Object* sender);
    // Takes it off the screen and out of the application's windows for good.
    void Close();

    // Lent: the window itself when no view is.
    Responder* FirstResponder() const;
    // Asks the current first responder to resign and the new one to accept and
    // become; null makes the window itself first responder. False when refused.
    bool MakeFirstResponder(Responder* responder);

    // Dispatches an event: mouse-downs to the view under them (a left click first
    // makes the window key and the view first responder when it accepts), key events
    // to the first responder.
    void SendEvent(Event* event);

    std::string Description() const override;

    // For the platform.
    Window(cg::Rect frame, const std::string& title);
    void* ToolkitWindow() const { return toolkitWindow; }
    void LayoutChanged();

private:
    friend class Application;
    std::string title;
    int64_t number;
    cg::Rect frame;
    Ref<View> contentView;
    Weak<Responder> firstResponder;
    bool visible = false;
    bool closed = false;
    void* toolkitWindow = nullptr;  // GtkWindow, owned
    void* container = nullptr;      // lays out the toolkit widgets of the views
};

class PLATFORM_EXPORT Application final : public Responder {
public:
    // The one application; sets the toolkit up on first use (on the main thread).
    static Application* Shared();
    static const objc::Class& StaticClass();
    const objc::Class& GetClass() const override;

    // Every window that was created and not closed, in the order of creation.
    std::vector<Ref<Window>> Windows() const;
    Window* KeyWindow() const;
    Window* MainWindow() const;
    // A window by its number; null when there is none.
    Window* WindowWithWindowNumber(int64_t number) const;

    bool IsActive() const { return active; }
    // Makes the application active and brings its key (or else main, or else last)
    // window to the front with the keyboard focus.
    void ActivateIgnoringOtherApps(bool flag);
    void Deactivate();

    // Sends an action: to the target when given, otherwise along the key window's
    // responder chain, then the main window's, then to the application. True when a
    // responder performed it.
    bool SendAction(objc::Selector action, Object* target, Object* sender);
    // Dispatches an event to its window.
    void SendEvent(Event* event);
    // The event being dispatched, or null. Lent.
    Event* CurrentEvent() const { return currentEvent; }

    // Runs the main loop until Stop.
    void Run();
    void Stop(Object* sender);

    // For the platform.
    Application();
    void WindowCreated(Window* window);
    void WindowClosed(Window* window);
    void SetKeyWindow(Window* window);
    void SetMainWindow(Window* window);
    void SetActive(bool newActive) { active = newActive; }
    void SetCurrentEvent(Event* event) { currentEvent = event; }

private:
    std::vector<Ref<Window>> windows;
    Weak<Window> keyWindow;
    Weak<Window> mainWindow;
    bool active = false;
    bool running = false;
    Event* currentEvent = nullptr;
};

}  // namespace ns
