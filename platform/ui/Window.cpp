/*
 * Wraps a GTK toplevel window in a Window object and keeps a single Application that tracks the
 * open windows. Window stores its own frame, visibility and first responder and mirrors them to
 * GTK. GTK signal handlers feed moves, activation and close requests back into Window. Application
 * holds strong Refs to open windows in creation order and weak key and main windows. It routes
 * events by window number and actions through the responder chain. Create registers a window with
 * Application; Close unregisters it, disconnects its signals and destroys the widget; the
 * destructor closes any window still open.
 */
#include "platform/Window.h"

#include <algorithm>
#include <cstdio>

#include "platform/ui/Toolkit.h"

namespace ns {

namespace {

// Window numbers start at 1 and only increase, so no two windows built in one run share a number.
int64_t g_lastWindowNumber = 0;  // main thread

GtkWindow* AsGtkWindow(void* window) {
    return GTK_WINDOW(window);
}

// GTK reports the window's real position and size here. SetFrame is called only when they differ
// from the stored frame, and SetFrame itself skips any move or resize that GTK already matches, so
// the two never trigger each other in a loop. Returning FALSE lets GTK carry on with its own
// handling.
gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const cg::Rect frame = window->Frame();
    cg::Rect now = {{double(event->x), double(event->y)}, {double(event->width), double(event->height)}};
    if (now.origin.x != frame.origin.x || now.origin.y != frame.origin.y || now.size.width != frame.size.width ||
        now.size.height != frame.size.height)
        window->SetFrame(now);
    return FALSE;
}

// Only gaining activation is reported; losing it leaves the application active and the key window
// unchanged.
void OnActiveChanged(GObject* object, GParamSpec*, gpointer data) {
    if (!gtk_window_is_active(GTK_WINDOW(object))) return;
    auto* window = static_cast<Window*>(data);
    Application* app = Application::Shared();
    app->SetActive(true);
    app->SetKeyWindow(window);
}

// Returning TRUE stops GTK from destroying the window on its own, so the widget is torn down only
// through Close.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->Close();
    return TRUE;
}

}  // namespace

// The content view starts at the origin with the window's size. GTK's default size is clamped to
// at least 1: a width of 0.4 becomes int 0, then 1. Every signal gets this as its data, which is
// what Close disconnects by.
Window::Window(cg::Rect newFrame, const std::string& newTitle)
    : title(newTitle), number(++g_lastWindowNumber), frame(newFrame) {
    ui::internal::RequireToolkit();
    contentView = MakeRef<View>(cg::Rect{{0, 0}, newFrame.size});
    contentView->window = this;
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The extra reference keeps the GtkWindow object alive until Close unrefs it after
    // gtk_widget_destroy.
    g_object_ref(toplevel);
    toolkitWindow = toplevel;
    gtk_window_set_title(AsGtkWindow(toplevel), newTitle.c_str());
    gtk_window_set_default_size(AsGtkWindow(toplevel), std::max(1, int(newFrame.size.width)),
                                std::max(1, int(newFrame.size.height)));
    gtk_window_move(AsGtkWindow(toplevel), int(newFrame.origin.x), int(newFrame.origin.y));
    GtkWidget* viewContainer = ui::internal::CreateViewContainer(this);
    container = viewContainer;
    gtk_container_add(GTK_CONTAINER(toplevel), viewContainer);
    ui::internal::RegisterWindow(toplevel, this);
    g_signal_connect(toplevel, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(toplevel, "notify::is-active", G_CALLBACK(OnActiveChanged), this);
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_widget_show_all(toplevel);
    visible = true;
}

// Application keeps a Ref from here until Close, so the window stays alive even if the caller
// drops the returned one.
Ref<Window> Window::Create(cg::Rect frame, const std::string& title) {
    ui::internal::RequireToolkit();
    Ref<Window> window = MakeRef<Window>(frame, title);
    Application::Shared()->WindowCreated(window.get());
    return window;
}

Window::~Window() {
    if (!closed) Close();
}

const objc::Class& Window::StaticClass() {
    // Built and registered once, on the first call, with Responder's class as its parent.
    static const objc::Class& cls = objc::ClassBuilder("NSWindow", &Responder::StaticClass()).Register();
    return cls;
}

const objc::Class& Window::GetClass() const {
    return StaticClass();
}

void Window::SetTitle(const std::string& newTitle) {
    title = newTitle;
    if (toolkitWindow) gtk_window_set_title(AsGtkWindow(toolkitWindow), newTitle.c_str());
}

bool Window::IsKeyWindow() const {
    // KeyWindow() reports hidden windows as null, so a hidden window is never key even when it is
    // recorded as key.
    return Application::Shared()->KeyWindow() == this;
}

bool Window::IsMainWindow() const {
    return Application::Shared()->MainWindow() == this;
}

// The new frame is stored first. GTK is asked to move or resize only for parts that changed and
// differ in whole pixels: a stored width of 300.6 against a GTK width of 300 gives int 300, so no
// resize. The content view follows only on a size change, always at origin zero.
void Window::SetFrame(cg::Rect newFrame) {
    const bool moved = newFrame.origin.x != frame.origin.x || newFrame.origin.y != frame.origin.y;
    const bool sized = newFrame.size.width != frame.size.width || newFrame.size.height != frame.size.height;
    frame = newFrame;
    if (toolkitWindow && !closed) {
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(AsGtkWindow(toolkitWindow), &x, &y);
        gtk_window_get_size(AsGtkWindow(toolkitWindow), &w, &h);
        if (moved && (x != int(newFrame.origin.x) || y != int(newFrame.origin.y)))
            gtk_window_move(AsGtkWindow(toolkitWindow), int(newFrame.origin.x), int(newFrame.origin.y));
        if (sized && (w != int(newFrame.size.width) || h != int(newFrame.size.height)))
            gtk_window_resize(AsGtkWindow(toolkitWindow), std::max(1, int(newFrame.size.width)),
                              std::max(1, int(newFrame.size.height)));
    }
    if (sized && contentView) contentView->SetFrame({{0, 0}, newFrame.size});
}

void Window::SetContentView(View* view) {
    if (closed || view == contentView.get()) return;
    // Held before the old view is released, so the new view survives even if only the old
    // hierarchy referenced it.
    Ref<View> keep(view);
    if (contentView) {
        Ref<View> old = std::move(contentView);
        // The old view is told it is leaving before the new one is attached; a null view just
        // clears the content.
        old->ViewWillMoveToWindow(nullptr);
        old->moveToWindow(nullptr);
    }
    if (view == nullptr) {
        LayoutChanged();
        return;
    }
    // The view is detached from any superview and set to fill the window.
    if (view->Superview()) view->RemoveFromSuperview();
    view->frame = {{0, 0}, frame.size};
    contentView = keep;
    // The move notifications are skipped when the view already reports this window.
    if (view->GetWindow() != this) {
        view->ViewWillMoveToWindow(this);
        view->moveToWindow(this);
    }
    LayoutChanged();
}

void Window::MakeKeyAndOrderFront(Object*) {
    if (closed) return;
    Application* app = Application::Shared();
    app->SetMainWindow(this);
    app->SetKeyWindow(this);
    visible = true;
    gtk_widget_show(static_cast<GtkWidget*>(toolkitWindow));
    gtk_window_present(AsGtkWindow(toolkitWindow));
}

void Window::MakeKeyWindow() {
    if (closed) return;
    Application::Shared()->SetKeyWindow(this);
    gtk_window_present(AsGtkWindow(toolkitWindow));
}

void Window::MakeMainWindow() {
    if (!closed) Application::Shared()->SetMainWindow(this);
}

// Raises the window without changing key or main status. The GdkWindow can be null before the
// widget is realized.
void Window::OrderFront(Object*) {
    if (closed) return;
    visible = true;
    gtk_widget_show(static_cast<GtkWidget*>(toolkitWindow));
    if (GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(toolkitWindow))) gdk_window_raise(gdk);
}

void Window::OrderOut(Object*) {
    if (closed) return;
    // Once hidden, KeyWindow() and MainWindow() report null for this window, but the stored record
    // is kept.
    visible = false;
    gtk_widget_hide(static_cast<GtkWidget*>(toolkitWindow));
}

void Window::Close() {
    if (closed) return;
    // WindowClosed drops Application's Ref, which may be the last one; this Ref keeps the object
    // alive until the method returns.
    Ref<Window> keep(this);
    closed = true;
    visible = false;
    if (contentView) {
        contentView->ViewWillMoveToWindow(nullptr);
        contentView->moveToWindow(nullptr);
        contentView->window = nullptr;
    }
    Application::Shared()->WindowClosed(this);
    auto* toplevel = static_cast<GtkWidget*>(toolkitWindow);
    ui::internal::UnregisterWindow(toplevel);
    ui::internal::ContainerDetachWindow(static_cast<GtkWidget*>(container));
    // Disconnected before destroy so no GTK callback reaches this object afterwards; the unref
    // below balances the constructor's g_object_ref.
    g_signal_handlers_disconnect_by_data(toplevel, this);
    gtk_widget_destroy(toplevel);
    g_object_unref(toplevel);
    toolkitWindow = nullptr;
    container = nullptr;
}

// The result is never null. The window itself is returned when the stored weak responder is gone,
// is not a View, or is a view now in another window.
Responder* Window::FirstResponder() const {
    Ref<Responder> responder = firstResponder.Lock();
    auto* view = dynamic_cast<View*>(responder.get());
    if (view == nullptr || view->GetWindow() != this) return const_cast<Window*>(this);
    return view;
}

// The current responder must resign first, and the window itself is never asked to. After a
// refusal the current responder stays. After a successful resign, any failure below leaves the
// window itself as first responder.
bool Window::MakeFirstResponder(Responder* responder) {
    Responder* current = FirstResponder();
    if (responder == current) return true;
    if (current != this && !current->ResignFirstResponder()) return false;
    firstResponder = nullptr;
    auto* view = dynamic_cast<View*>(responder);
    // Null, this window or a view from another window give focus to the container; only the first
    // two count as success.
    if (responder == nullptr || responder == this || (view && view->GetWindow() != this)) {
        if (container) gtk_widget_grab_focus(static_cast<GtkWidget*>(container));
        return responder == nullptr || responder == this;
    }
    if (!responder->AcceptsFirstResponder() || !responder->BecomeFirstResponder()) {
        if (container) gtk_widget_grab_focus(static_cast<GtkWidget*>(container));
        return false;
    }
    firstResponder = responder;
    // Views without their own GTK widget take keyboard input through the container, so it gets
    // focus.
    if (view && view->ToolkitWidget() == nullptr && container) gtk_widget_grab_focus(static_cast<GtkWidget*>(container));
    return true;
}

void Window::SendEvent(Event* event) {
    if (event == nullptr || closed) return;
    // Both are held so a handler that closes the window or releases the event cannot free them
    // mid-dispatch.
    Ref<Window> keep(this);
    Ref<Event> hold(event);
    switch (event->Type()) {
        case EventType::LeftMouseDown:
        case EventType::RightMouseDown:
        case EventType::OtherMouseDown: {
            // Only the left button activates the app, makes the window key and moves the first
            // responder. Right and other buttons reach the hit view without changing focus. Clicks
            // that hit no view are dropped.
            Ref<View> hit = contentView ? contentView->HitTest(event->LocationInWindow()) : nullptr;
            if (event->Type() == EventType::LeftMouseDown) {
                Application::Shared()->SetActive(true);
                if (!IsKeyWindow()) MakeKeyWindow();
                if (hit && hit.get() != FirstResponder() && hit->AcceptsFirstResponder()) MakeFirstResponder(hit.get());
            }
            if (!hit) return;
            if (event->Type() == EventType::LeftMouseDown)
                hit->MouseDown(event);
            else if (event->Type() == EventType::RightMouseDown)
                hit->RightMouseDown(event);
            else
                hit->OtherMouseDown(event);
            return;
        }
        case EventType::KeyDown:
            // Key events go to the first responder, which is the window itself when no view holds
            // focus.
            FirstResponder()->KeyDown(event);
            return;
        case EventType::KeyUp:
            FirstResponder()->KeyUp(event);
            return;
        case EventType::FlagsChanged:
            FirstResponder()->FlagsChanged(event);
            ui::internal::ForwardToToolkit(event);
            return;
        default:
            // Releases go where the toolkit sent the press.
            ui::internal::ForwardToToolkit(event);
            return;
    }
}

std::string Window::Description() const {
    char text[64];
    // A pointer printed with %p fits easily in 64 bytes.
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
    return "<NSWindow: " + std::string(text) + "> title=\"" + title + "\"";
}

void Window::LayoutChanged() {
    if (container) ui::internal::ContainerRelayout(static_cast<GtkWidget*>(container));
}

Application::Application() = default;

// Created once, after the toolkit is set up, and never deleted.
Application* Application::Shared() {
    static Application* app = [] {
        ui::internal::EnsureToolkit();
        return new Application;
    }();
    return app;
}

const objc::Class& Application::StaticClass() {
    static const objc::Class& cls = objc::ClassBuilder("NSApplication", &Responder::StaticClass()).Register();
    return cls;
}

const objc::Class& Application::GetClass() const {
    return StaticClass();
}

std::vector<Ref<Window>> Application::Windows() const {
    // Returns a copy, so callers can iterate safely while windows close and change the list.
    return windows;
}

Window* Application::KeyWindow() const {
    Ref<Window> window = keyWindow.Lock();
    return window && window->IsVisible() ? window.get() : nullptr;
}

Window* Application::MainWindow() const {
    Ref<Window> window = mainWindow.Lock();
    return window && window->IsVisible() ? window.get() : nullptr;
}

// A linear search over the open windows; closed windows are no longer listed, so their numbers
// find nothing.
Window* Application::WindowWithWindowNumber(int64_t number) const {
    for (const Ref<Window>& window : windows)
        if (window->WindowNumber() == number) return window.get();
    return nullptr;
}

void Application::ActivateIgnoringOtherApps(bool) {
    active = true;
    // The window presented is the key window, then the main window, then the most recently created
    // one. The argument is ignored.
    Window* window = KeyWindow();
    if (!window) window = MainWindow();
    if (!window && !windows.empty()) window = windows.back().get();
    if (window) gtk_window_present(GTK_WINDOW(window->ToolkitWindow()));
}

void Application::Deactivate() {
    active = false;
}

bool Application::SendAction(objc::Selector action, Object* target, Object* sender) {
    // An explicit target that does not respond fails at once, and the responder chain is not
    // tried.
    if (target != nullptr) {
        if (!target->RespondsToSelector(action)) return false;
        target->PerformSelector(action, sender);
        return true;
    }
    // With no target, the key window's first responder is tried first, then the main window's if
    // it is a different window, then the application itself.
    Ref<Window> key(KeyWindow());
    if (key && key->FirstResponder()->TryToPerform(action, sender)) return true;
    Ref<Window> main(MainWindow());
    if (main && main != key && main->FirstResponder()->TryToPerform(action, sender)) return true;
    if (RespondsToSelector(action)) {
        PerformSelector(action, sender);
        return true;
    }
    return false;
}

void Application::SendEvent(Event* event) {
    if (event == nullptr) return;
    // Events whose window number matches no open window go straight to the toolkit.
    if (Window* window = WindowWithWindowNumber(event->WindowNumber()))
        window->SendEvent(event);
    else
        ui::internal::ForwardToToolkit(event);
}

// Blocks, running the default GLib context until Stop clears the flag.
void Application::Run() {
    ui::internal::RequireToolkit();
    running = true;
    while (running) g_main_context_iteration(g_main_context_default(), TRUE);
}

void Application::Stop(Object*) {
    running = false;
    // The wakeup makes a blocked iteration return so the loop re-checks running.
    g_main_context_wakeup(g_main_context_default());
}

void Application::WindowCreated(Window* window) {
    windows.emplace_back(window);
}

void Application::WindowClosed(Window* window) {
    // Removes the first matching Ref; closing a window that is not listed does nothing.
    auto it = std::find_if(windows.begin(), windows.end(), [&](const Ref<Window>& w) { return w.get() == window; });
    if (it != windows.end()) windows.erase(it);
}

void Application::SetKeyWindow(Window* window) {
    // Stored weakly and read back through Lock, so being key or main never keeps a window alive.
    keyWindow = window;
}

void Application::SetMainWindow(Window* window) {
    mainWindow = window;
}

}  // namespace ns
