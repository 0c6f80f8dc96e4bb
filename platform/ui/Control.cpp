/*
 * Drives real GTK windows on an X display for tests of host views. DefineHostViewClass registers
 * view classes whose instances are HostViews that record each message they receive. PostKey,
 * PostClick and MovePointer send synthetic input through the XTest extension, then run the toolkit
 * until it reports that it dispatched that input. Each waits at most kInputWait and returns false
 * on a timeout. CaptureWindow and SavePng move window pixels between a GdkPixbuf and packed ARGB
 * words.
 */
#include <algorithm>

#include "platform/UiControl.h"
#include "platform/ui/Toolkit.h"

// Last: the display server's headers define common words as macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace ui {

namespace {

// Upper bound of real time for each wait on the toolkit: a window mapping, gaining focus, or
// receiving input.
constexpr std::chrono::milliseconds kInputWait{2000};

// Given to a class as framework methods only when its spec takes drags.
const char* const kDraggingMessages[] = {"draggingEntered:",         "draggingUpdated:",      "draggingExited:",
                                         "draggingEnded:",           "prepareForDragOperation:",
                                         "performDragOperation:",    "concludeDragOperation:",
                                         "wantsPeriodicDraggingUpdates"};

}  // namespace

HostView::HostView(const objc::Class& cls, cg::Rect newFrame) : ns::View(newFrame), viewClass(cls) {}

void HostView::SetBackgroundColor(std::optional<ns::Color> color) {
    background = color;
    SetNeedsDisplay(true);
}

// Event data is read first and drag data overrides it, so a drag's location and destination window
// win. With neither, only the message name is kept.
void HostView::Record(const std::string& message, ns::Event* event, ns::DraggingInfo* drag) {
    Received r;
    r.message = message;
    if (event) {
        r.windowNumber = event->WindowNumber();
        r.location = event->LocationInWindow();
    }
    if (drag) {
        r.location = drag->DraggingLocation();
        if (ns::Window* newWindow = drag->DraggingDestinationWindow()) r.windowNumber = newWindow->WindowNumber();
        r.types = drag->DraggingPasteboard()->Types();
    }
    received.push_back(std::move(r));
}

void HostView::MouseDown(ns::Event* event) {
    Record("mouseDown:", event);
}
void HostView::RightMouseDown(ns::Event* event) {
    Record("rightMouseDown:", event);
}
void HostView::OtherMouseDown(ns::Event* event) {
    Record("otherMouseDown:", event);
}
void HostView::KeyDown(ns::Event* event) {
    Record("keyDown:", event);
}
// Both return the stored dragOperation, so a test chooses what the drag is told.
ns::DragOperation HostView::DraggingEntered(ns::DraggingInfo* sender) {
    Record("draggingEntered:", nullptr, sender);
    return dragOperation;
}
ns::DragOperation HostView::DraggingUpdated(ns::DraggingInfo* sender) {
    Record("draggingUpdated:", nullptr, sender);
    return dragOperation;
}
void HostView::DraggingExited(ns::DraggingInfo* sender) {
    Record("draggingExited:", nullptr, sender);
}
void HostView::DraggingEnded(ns::DraggingInfo* sender) {
    Record("draggingEnded:", nullptr, sender);
}
// Always accepts the drop after recording it.
bool HostView::PrepareForDragOperation(ns::DraggingInfo* sender) {
    Record("prepareForDragOperation:", nullptr, sender);
    return true;
}
bool HostView::PerformDragOperation(ns::DraggingInfo* sender) {
    Record("performDragOperation:", nullptr, sender);
    return true;
}
void HostView::ConcludeDragOperation(ns::DraggingInfo* sender) {
    Record("concludeDragOperation:", nullptr, sender);
}
void HostView::ViewWillMoveToSuperview(ns::View*) {
    Record("viewWillMoveToSuperview:");
}
void HostView::ViewDidMoveToSuperview() {
    Record("viewDidMoveToSuperview");
}
void HostView::ViewWillMoveToWindow(ns::Window*) {
    Record("viewWillMoveToWindow:");
}
void HostView::ViewDidMoveToWindow() {
    Record("viewDidMoveToWindow");
}

const objc::Class& DefineHostViewClass(const HostClassSpec& spec) {
    // A class registered under the superclass name wins; "NSView" falls back to the built-in view
    // class when no class has that name. Anything not descending from the view class throws.
    const objc::Class* super = objc::GetClass(spec.superclass);
    if (super == nullptr && spec.superclass == "NSView") super = &ns::View::StaticClass();
    if (super == nullptr || !super->IsSubclassOf(ns::View::StaticClass()))
        throw ns::Exception("NSInvalidArgumentException", "no view class named " + spec.superclass);
    objc::ClassBuilder builder(spec.name, super);
    for (const std::string& ivar : spec.ivars) builder.AddIvar(ivar);
    if (spec.takesDrags)
        for (const char* message : kDraggingMessages) builder.AddFrameworkMethod(message);
    for (const std::string& action : spec.actions)
        builder.AddMethod(action, [action](ns::Object* self, ns::Object*) -> ns::Object* {
            if (auto* view = dynamic_cast<HostView*>(self)) view->Record(action);
            return nullptr;
        });
    return builder.Register();
}

ns::Ref<HostView> CreateHostView(const objc::Class& cls, cg::Rect frame) {
    return ns::MakeRef<HostView>(cls, frame);
}

// False for a null object or for a name the object's class has no variable for.
bool SetIvar(ns::Object* object, const std::string& name, uintptr_t value) {
    if (object == nullptr) return false;
    const objc::Ivar* ivar = objc::ClassGetInstanceVariable(&object->GetClass(), name);
    if (ivar == nullptr) return false;
    objc::ObjectSetIvar(object, ivar, value);
    return true;
}

namespace {

GtkWidget* Toplevel(ns::Window* window) {
    return window ? static_cast<GtkWidget*>(window->ToolkitWindow()) : nullptr;
}

bool Mapped(ns::Window* window) {
    GtkWidget* toplevel = Toplevel(window);
    return toplevel && gtk_widget_get_mapped(toplevel);
}

Display* XDisplay() {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Brings the window to the front with the keyboard focus, as a person would.
bool Focus(ns::Window* window) {
    // False at once for a window that is not mapped. Otherwise it is true only when the toolkit
    // reports the window active within kInputWait.
    if (!window || !Mapped(window)) return false;
    window->MakeKeyAndOrderFront(nullptr);
    return RunUntil([&] { return gtk_window_is_active(GTK_WINDOW(Toplevel(window))); }, kInputWait);
}

// Keysym 0 maps to 0 without asking the server, so a name gdk could not resolve fails like an
// unmapped key.
KeyCode CodeFor(guint keysym) {
    return keysym == 0 ? 0 : XKeysymToKeycode(XDisplay(), keysym);
}

}  // namespace

ns::Ref<ns::Window> CreateHostWindow(const std::string& title, cg::Rect frame) {
    ns::Ref<ns::Window> window = ns::Window::Create(frame, title);
    // The window is returned even when it did not map within the wait; the input functions then
    // return false for it.
    RunUntil([&] { return Mapped(window.get()); }, kInputWait);
    return window;
}

bool PostKey(ns::Window* window, const std::string& key, ns::EventModifierFlags modifiers, KeySide side) {
    internal::RequireToolkit();
    if (!Focus(window)) return false;
    guint keysym = 0;
    // A single valid character becomes the keysym of its lowercase form, so "A" and "a" press the
    // same key and case comes only from the Shift or Caps Lock flags. Anything else, such as
    // "Return", is taken as a key name.
    const gunichar c = g_utf8_get_char_validated(key.c_str(), gssize(key.size()));
    // -1 and -2 are glib's results for invalid and incomplete UTF-8.
    if (!key.empty() && c != gunichar(-1) && c != gunichar(-2) && g_utf8_strlen(key.c_str(), -1) == 1)
        keysym = gdk_unicode_to_keyval(g_unichar_tolower(c));
    else
        keysym = gdk_keyval_from_name(key.c_str());
    const KeyCode code = CodeFor(keysym);
    if (code == 0) return false;
    // The side picks the right or the left key for every modifier held.
    const bool right = side == KeySide::Right;
    std::vector<KeyCode> held;
    if (modifiers & ns::kEventModifierFlagCommand) held.push_back(CodeFor(right ? GDK_KEY_Super_R : GDK_KEY_Super_L));
    if (modifiers & ns::kEventModifierFlagControl) held.push_back(CodeFor(right ? GDK_KEY_Control_R : GDK_KEY_Control_L));
    if (modifiers & ns::kEventModifierFlagOption) held.push_back(CodeFor(right ? GDK_KEY_Alt_R : GDK_KEY_Alt_L));
    if (modifiers & ns::kEventModifierFlagShift) held.push_back(CodeFor(right ? GDK_KEY_Shift_R : GDK_KEY_Shift_L));
    // A modifier with no key code fails before any event is sent, so no key is left held down.
    if (std::find(held.begin(), held.end(), KeyCode(0)) != held.end()) return false;
    const KeyCode capsLock = CodeFor(GDK_KEY_Caps_Lock);
    const bool lock = (modifiers & ns::kEventModifierFlagCapsLock) != 0;
    // Caps Lock needs its own key code, checked before anything is sent.
    if (lock && capsLock == 0) return false;

    Display* display = XDisplay();
    // Counted before sending, so only presses dispatched after this call end the wait.
    const uint64_t before = internal::DispatchedKeyPresses();
    auto tap = [&](KeyCode k) {
        XTestFakeKeyEvent(display, k, True, CurrentTime);
        XTestFakeKeyEvent(display, k, False, CurrentTime);
    };
    // Caps Lock is tapped once before the key and once after, which toggles the lock state for the
    // key and then back again.
    if (lock) tap(capsLock);
    // Modifiers go down in the order collected above, the key is tapped, and the modifiers come up
    // in reverse order.
    for (KeyCode k : held) XTestFakeKeyEvent(display, k, True, CurrentTime);
    tap(code);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    if (lock) tap(capsLock);
    // XTest requests stay in the client's output buffer until flushed.
    XFlush(display);
    return RunUntil([&] { return internal::DispatchedKeyPresses() > before; }, kInputWait);
}

bool MovePointer(cg::Point screenPoint) {
    internal::RequireToolkit();
    Display* display = XDisplay();
    XTestFakeMotionEvent(display, -1, int(screenPoint.x), int(screenPoint.y), CurrentTime);
    XFlush(display);
    return RunUntil(
        [&] {
            const cg::Point at = ns::Event::MouseLocation();
            // Coordinates are compared as truncated ints, the same as sent, so 10.7 and 10.2 count
            // as the same pixel.
            return int(at.x) == int(screenPoint.x) && int(at.y) == int(screenPoint.y);
        },
        kInputWait);
}

bool PostClick(ns::Window* window, cg::Point pointInWindow, int button) {
    internal::RequireToolkit();
    if (!window || !Mapped(window)) return false;
    window->OrderFront(nullptr);
    gint ox = 0, oy = 0;
    // Screen origin of the toplevel, used to turn the window point into a screen point. For
    // example, origin (100, 50) and point (10, 20) move the pointer to (110, 70).
    gdk_window_get_origin(gtk_widget_get_window(Toplevel(window)), &ox, &oy);
    if (!MovePointer({ox + pointInWindow.x, oy + pointInWindow.y})) return false;
    // Button 0 maps to X button 1 (left), 1 maps to 3 (right), and any other value maps to 2
    // (middle).
    const unsigned int xButton = button == 0 ? 1 : button == 1 ? 3 : 2;
    Display* display = XDisplay();
    // Same baseline as for keys: only presses after this one end the wait.
    const uint64_t before = internal::DispatchedButtonPresses();
    XTestFakeButtonEvent(display, xButton, True, CurrentTime);
    XTestFakeButtonEvent(display, xButton, False, CurrentTime);
    XFlush(display);
    return RunUntil([&] { return internal::DispatchedButtonPresses() > before; }, kInputWait);
}

void SetClipboardText(const std::string& text) {
    internal::RequireToolkit();
    // The length is passed explicitly, so the text need not end at its first NUL.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), gint(text.size()));
}

void DeactivateApplication() {
    ns::Application::Shared()->Deactivate();
}

std::optional<Screenshot> CaptureWindow(ns::Window* window) {
    internal::RequireToolkit();
    // Only a mapped window is read; its size is the gdk window's current size.
    if (!Mapped(window)) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(Toplevel(window));
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (pixbuf == nullptr) return std::nullopt;
    Screenshot shot;
    shot.width = gdk_pixbuf_get_width(pixbuf);
    shot.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    // One 32-bit word per pixel, with rows packed and the pixbuf's row padding left out.
    shot.pixels.reserve(size_t(shot.width) * size_t(shot.height));
    for (int y = 0; y < shot.height; ++y) {
        const guchar* row = pixels + size_t(y) * size_t(stride);
        for (int x = 0; x < shot.width; ++x) {
            const guchar* p = row + size_t(x) * size_t(channels);
            // A pixbuf without alpha counts as opaque.
            const uint32_t alpha = channels == 4 ? p[3] : 0xff;
            // The pixbuf holds R, G, B and optional A bytes, packed here as 0xAARRGGBB; for
            // example, opaque red becomes 0xFFFF0000.
            shot.pixels.push_back(alpha << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    }
    g_object_unref(pixbuf);
    return shot;
}

bool SavePng(const Screenshot& shot, const std::string& path) {
    // The pixel count must match width × height exactly; for example, 4 × 3 needs 12 words.
    if (shot.width <= 0 || shot.height <= 0 || shot.pixels.size() != size_t(shot.width) * size_t(shot.height))
        return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, shot.width, shot.height);
    if (pixbuf == nullptr) return false;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const uint32_t argb = shot.pixels[size_t(y) * size_t(shot.width) + size_t(x)];
            // The pixbuf has alpha and 8 bits per sample, so each pixel is 4 bytes, while rows use
            // the pixbuf's own stride.
            guchar* p = pixels + size_t(y) * size_t(stride) + size_t(x) * 4;
            p[0] = guchar(argb >> 16);
            p[1] = guchar(argb >> 8);
            p[2] = guchar(argb);
            p[3] = guchar(argb >> 24);
        }
    // No error object is requested; the result only tells whether saving succeeded.
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace ui
