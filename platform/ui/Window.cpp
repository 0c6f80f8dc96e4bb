#include "platform/Window.h"

#include <algorithm>
#include <cstdio>

#include "platform/ui/Toolkit.h"

namespace ns {

namespace {

int64_t g_lastWindowNumber = 0;  // main thread

GtkWindow* AsGtkWindow(void* window) {
    return GTK_WINDOW(window);
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const cg::Rect frame = window->Frame();
    cg::Rect now = {{double(event->x), double(event->y)}, {double(event->width), double(event->height)}};
    if (now.origin.x != frame.origin.x || now.origin.y != frame.origin.y || now.size.width != frame.size.width ||
        now.size.height != frame.size.height)
        window->SetFrame(now);
    return FALSE;
}

void OnActiveChanged(GObject* object, GParamSpec*, gpointer data) {
    if (!gtk_window_is_active(GTK_WINDOW(object))) return;
    auto* window = static_cast<Window*>(data);
    Application* app = Application::Shared();
    app->SetActive(true);
    app->SetKeyWindow(window);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->Close();
    return TRUE;
}

}  // namespace

Window::Window(cg::Rect frame, const std::string& title)
    : title_(title), number_(++g_lastWindowNumber), frame_(frame) {
    ui::internal::RequireToolkit();
    contentView_ = MakeRef<View>(cg::Rect{{0, 0}, frame.size});
    contentView_->window_ = this;
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(toplevel);
    toolkitWindow_ = toplevel;
    gtk_window_set_title(AsGtkWindow(toplevel), title.c_str());
    gtk_window_set_default_size(AsGtkWindow(toplevel), std::max(1, int(frame.size.width)),
                                std::max(1, int(frame.size.height)));
    gtk_window_move(AsGtkWindow(toplevel), int(frame.origin.x), int(frame.origin.y));
    GtkWidget* container = ui::internal::CreateViewContainer(this);
    container_ = container;
    gtk_container_add(GTK_CONTAINER(toplevel), container);
    ui::internal::RegisterWindow(toplevel, this);
    g_signal_connect(toplevel, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(toplevel, "notify::is-active", G_CALLBACK(OnActiveChanged), this);
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_widget_show_all(toplevel);
    visible_ = true;
}

Ref<Window> Window::Create(cg::Rect frame, const std::string& title) {
    ui::internal::RequireToolkit();
    Ref<Window> window = MakeRef<Window>(frame, title);
    Application::Shared()->WindowCreated(window.get());
    return window;
}

Window::~Window() {
    if (!closed_) Close();
}

const objc::Class& Window::StaticClass() {
    static const objc::Class& cls = objc::ClassBuilder("NSWindow", &Responder::StaticClass()).Register();
    return cls;
}

const objc::Class& Window::GetClass() const {
    return StaticClass();
}

void Window::SetTitle(const std::string& title) {
    title_ = title;
    if (toolkitWindow_) gtk_window_set_title(AsGtkWindow(toolkitWindow_), title.c_str());
}

bool Window::IsKeyWindow() const {
    return Application::Shared()->KeyWindow() == this;
}

bool Window::IsMainWindow() const {
    return Application::Shared()->MainWindow() == this;
}

void Window::SetFrame(cg::Rect frame) {
    const bool moved = frame.origin.x != frame_.origin.x || frame.origin.y != frame_.origin.y;
    const bool sized = frame.size.width != frame_.size.width || frame.size.height != frame_.size.height;
    frame_ = frame;
    if (toolkitWindow_ && !closed_) {
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(AsGtkWindow(toolkitWindow_), &x, &y);
        gtk_window_get_size(AsGtkWindow(toolkitWindow_), &w, &h);
        if (moved && (x != int(frame.origin.x) || y != int(frame.origin.y)))
            gtk_window_move(AsGtkWindow(toolkitWindow_), int(frame.origin.x), int(frame.origin.y));
        if (sized && (w != int(frame.size.width) || h != int(frame.size.height)))
            gtk_window_resize(AsGtkWindow(toolkitWindow_), std::max(1, int(frame.size.width)),
                              std::max(1, int(frame.size.height)));
    }
    if (sized && contentView_) contentView_->SetFrame({{0, 0}, frame.size});
}

void Window::SetContentView(View* view) {
    if (closed_ || view == contentView_.get()) return;
    Ref<View> keep(view);
    if (contentView_) {
        Ref<View> old = std::move(contentView_);
        old->ViewWillMoveToWindow(nullptr);
        old->moveToWindow(nullptr);
    }
    if (view == nullptr) {
        LayoutChanged();
        return;
    }
    if (view->Superview()) view->RemoveFromSuperview();
    view->frame_ = {{0, 0}, frame_.size};
    contentView_ = keep;
    if (view->GetWindow() != this) {
        view->ViewWillMoveToWindow(this);
        view->moveToWindow(this);
    }
    LayoutChanged();
}

void Window::MakeKeyAndOrderFront(Object*) {
    if (closed_) return;
    Application* app = Application::Shared();
    app->SetMainWindow(this);
    app->SetKeyWindow(this);
    visible_ = true;
    gtk_widget_show(static_cast<GtkWidget*>(toolkitWindow_));
    gtk_window_present(AsGtkWindow(toolkitWindow_));
}

void Window::MakeKeyWindow() {
    if (closed_) return;
    Application::Shared()->SetKeyWindow(this);
    gtk_window_present(AsGtkWindow(toolkitWindow_));
}

void Window::MakeMainWindow() {
    if (!closed_) Application::Shared()->SetMainWindow(this);
}

void Window::OrderFront(Object*) {
    if (closed_) return;
    visible_ = true;
    gtk_widget_show(static_cast<GtkWidget*>(toolkitWindow_));
    if (GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(toolkitWindow_))) gdk_window_raise(gdk);
}

void Window::OrderOut(Object*) {
    if (closed_) return;
    visible_ = false;
    gtk_widget_hide(static_cast<GtkWidget*>(toolkitWindow_));
}

void Window::Close() {
    if (closed_) return;
    Ref<Window> keep(this);
    closed_ = true;
    visible_ = false;
    if (contentView_) {
        contentView_->ViewWillMoveToWindow(nullptr);
        contentView_->moveToWindow(nullptr);
        contentView_->window_ = nullptr;
    }
    Application::Shared()->WindowClosed(this);
    auto* toplevel = static_cast<GtkWidget*>(toolkitWindow_);
    ui::internal::UnregisterWindow(toplevel);
    ui::internal::ContainerDetachWindow(static_cast<GtkWidget*>(container_));
    g_signal_handlers_disconnect_by_data(toplevel, this);
    gtk_widget_destroy(toplevel);
    g_object_unref(toplevel);
    toolkitWindow_ = nullptr;
    container_ = nullptr;
}

Responder* Window::FirstResponder() const {
    Ref<Responder> responder = firstResponder_.Lock();
    auto* view = dynamic_cast<View*>(responder.get());
    if (view == nullptr || view->GetWindow() != this) return const_cast<Window*>(this);
    return view;
}

bool Window::MakeFirstResponder(Responder* responder) {
    Responder* current = FirstResponder();
    if (responder == current) return true;
    if (current != this && !current->ResignFirstResponder()) return false;
    firstResponder_ = nullptr;
    auto* view = dynamic_cast<View*>(responder);
    if (responder == nullptr || responder == this || (view && view->GetWindow() != this)) {
        if (container_) gtk_widget_grab_focus(static_cast<GtkWidget*>(container_));
        return responder == nullptr || responder == this;
    }
    if (!responder->AcceptsFirstResponder() || !responder->BecomeFirstResponder()) {
        if (container_) gtk_widget_grab_focus(static_cast<GtkWidget*>(container_));
        return false;
    }
    firstResponder_ = responder;
    if (view && view->ToolkitWidget() == nullptr && container_) gtk_widget_grab_focus(static_cast<GtkWidget*>(container_));
    return true;
}

void Window::SendEvent(Event* event) {
    if (event == nullptr || closed_) return;
    Ref<Window> keep(this);
    Ref<Event> hold(event);
    switch (event->Type()) {
        case EventType::LeftMouseDown:
        case EventType::RightMouseDown:
        case EventType::OtherMouseDown: {
            Ref<View> hit = contentView_ ? contentView_->HitTest(event->LocationInWindow()) : nullptr;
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
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
    return "<NSWindow: " + std::string(text) + "> title=\"" + title_ + "\"";
}

void Window::LayoutChanged() {
    if (container_) ui::internal::ContainerRelayout(static_cast<GtkWidget*>(container_));
}

Application::Application() = default;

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
    return windows_;
}

Window* Application::KeyWindow() const {
    Ref<Window> window = keyWindow_.Lock();
    return window && window->IsVisible() ? window.get() : nullptr;
}

Window* Application::MainWindow() const {
    Ref<Window> window = mainWindow_.Lock();
    return window && window->IsVisible() ? window.get() : nullptr;
}

Window* Application::WindowWithWindowNumber(int64_t number) const {
    for (const Ref<Window>& window : windows_)
        if (window->WindowNumber() == number) return window.get();
    return nullptr;
}

void Application::ActivateIgnoringOtherApps(bool) {
    active_ = true;
    Window* window = KeyWindow();
    if (!window) window = MainWindow();
    if (!window && !windows_.empty()) window = windows_.back().get();
    if (window) gtk_window_present(GTK_WINDOW(window->ToolkitWindow()));
}

void Application::Deactivate() {
    active_ = false;
}

bool Application::SendAction(objc::Selector action, Object* target, Object* sender) {
    if (target != nullptr) {
        if (!target->RespondsToSelector(action)) return false;
        target->PerformSelector(action, sender);
        return true;
    }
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
    if (Window* window = WindowWithWindowNumber(event->WindowNumber()))
        window->SendEvent(event);
    else
        ui::internal::ForwardToToolkit(event);
}

void Application::Run() {
    ui::internal::RequireToolkit();
    running_ = true;
    while (running_) g_main_context_iteration(g_main_context_default(), TRUE);
}

void Application::Stop(Object*) {
    running_ = false;
    g_main_context_wakeup(g_main_context_default());
}

void Application::WindowCreated(Window* window) {
    windows_.emplace_back(window);
}

void Application::WindowClosed(Window* window) {
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Ref<Window>& w) { return w.get() == window; });
    if (it != windows_.end()) windows_.erase(it);
}

void Application::SetKeyWindow(Window* window) {
    keyWindow_ = window;
}

void Application::SetMainWindow(Window* window) {
    mainWindow_ = window;
}

}  // namespace ns
