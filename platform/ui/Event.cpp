// Events of the toolkit become framework events: every event of the process passes
// the application-local monitors and is then dispatched through the framework's
// windows and responders, which hand it back to the toolkit where a toolkit widget
// (a web view) is to receive it.
#include "platform/Event.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/Window.h"
#include "platform/ui/Toolkit.h"

namespace ns {

// Alt becomes Option and super becomes Command; left/right device bits are added by
// ModifierFlagsForState.
EventModifierFlags ModifierFlagsFromToolkit(const ToolkitModifiers& m) {
    EventModifierFlags flags = 0;
    if (m.capsLock) flags |= kEventModifierFlagCapsLock;
    if (m.shift) flags |= kEventModifierFlagShift;
    if (m.control) flags |= kEventModifierFlagControl;
    if (m.alt) flags |= kEventModifierFlagOption;
    if (m.super) flags |= kEventModifierFlagCommand;
    return flags;
}

Event::Event(const Fields& f)
    : type(f.type), modifierFlags(f.modifierFlags), characters(f.characters),
      charactersIgnoringModifiers(f.charactersIgnoringModifiers), windowNumber(f.windowNumber),
      location(f.location), buttonNumber(f.buttonNumber), timestamp(f.timestamp) {}

const objc::Class& Event::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("NSEvent", &Object::StaticClass()).Register();
    return cls;
}

// Text beyond the 256-byte buffer is cut off by snprintf; the characters shown are those ignoring
// modifiers.
std::string Event::Description() const {
    char text[256];
    std::snprintf(text, sizeof text, "NSEvent: type=%llu loc=(%g,%g) flags=0x%llx win=%lld chars=\"%s\"",
                  static_cast<unsigned long long>(type), location.x, location.y,
                  static_cast<unsigned long long>(modifierFlags), static_cast<long long>(windowNumber),
                  charactersIgnoringModifiers.c_str());
    return text;
}

Window* Event::GetWindow() const {
    // Looked up by number at each call rather than stored on the event.
    return Application::Shared()->WindowWithWindowNumber(windowNumber);
}

namespace {

// A registered handler with the event mask it listens to; the object returned to the caller is the
// token RemoveMonitor compares by address.
class Monitor final : public virtual Object {
public:
    Monitor(EventMask mask, Event::LocalMonitorHandler handler) : mask(mask), handler(std::move(handler)) {}
    const EventMask mask;
    Event::LocalMonitorHandler handler;
};

std::vector<Ref<Monitor>>& Monitors() {  // main thread
    static std::vector<Ref<Monitor>> monitors;
    return monitors;
}

}  // namespace

Ref<Object> Event::AddLocalMonitorForEventsMatchingMask(EventMask mask, LocalMonitorHandler handler) {
    // An empty handler registers nothing and returns null.
    if (!handler) return nullptr;
    ui::internal::EnsureToolkit();
    Ref<Monitor> monitor = MakeRef<Monitor>(mask, std::move(handler));
    Monitors().push_back(monitor);
    return monitor;
}

void Event::RemoveMonitor(Object* token) {
    auto& monitors = Monitors();
    // An unknown or already removed token is ignored.
    auto it = std::find_if(monitors.begin(), monitors.end(), [&](const Ref<Monitor>& m) { return m.get() == token; });
    if (it == monitors.end()) return;
    // A handler running now may hold the only other reference to what it captured.
    Ref<Monitor> removed = *it;
    monitors.erase(it);
    removed->handler = nullptr;
}

cg::Point Event::MouseLocation() {
    // Gives (0,0) when the toolkit cannot be brought up; otherwise the pointer's position on the
    // default display's screen.
    if (!ui::internal::EnsureToolkit()) return {};
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return {double(x), double(y)};
}

}  // namespace ns

namespace ui::internal {

namespace {

uint64_t g_keyPresses = 0;     // main thread
uint64_t g_buttonPresses = 0;  // main thread
// Saved and restored around each dispatch, so a nested dispatch puts back the outer event.
GdkEvent* g_current = nullptr;  // the toolkit event being dispatched

// Which of the left and right modifier keys are down, by key symbol.
std::vector<guint>& HeldModifierKeys() {
    static std::vector<guint> held;
    return held;
}

// Keeps each key symbol at most once: a repeated press adds nothing and the release of an
// untracked key does nothing.
void TrackModifierKey(guint keyval, bool pressed) {
    auto& held = HeldModifierKeys();
    auto it = std::find(held.begin(), held.end(), keyval);
    if (pressed && it == held.end()) held.push_back(keyval);
    if (!pressed && it != held.end()) held.erase(it);
}

bool Held(guint keyval) {
    const auto& held = HeldModifierKeys();
    return std::find(held.begin(), held.end(), keyval) != held.end();
}

// The key's own bit when it is a modifier key, else 0.
guint ModifierMaskOfKey(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Shift_L:
        case GDK_KEY_Shift_R:
            return GDK_SHIFT_MASK;
        case GDK_KEY_Control_L:
        case GDK_KEY_Control_R:
            return GDK_CONTROL_MASK;
        case GDK_KEY_Alt_L:
        case GDK_KEY_Alt_R:
        case GDK_KEY_Meta_L:
        case GDK_KEY_Meta_R:
            return GDK_MOD1_MASK;
        case GDK_KEY_Super_L:
        case GDK_KEY_Super_R:
            return GDK_MOD4_MASK;
        default:
            return 0;
    }
}

// Function keys are F1 to F35, the key symbols from Home to End, Delete, Insert and Help.
bool IsFunctionKey(guint keyval) {
    return (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F35) || (keyval >= GDK_KEY_Home && keyval <= GDK_KEY_End) ||
           keyval == GDK_KEY_Delete || keyval == GDK_KEY_Insert || keyval == GDK_KEY_Help;
}

// Keypad keys are the keypad range up to KP_9 plus the four arrow keys, which therefore also get
// the numeric pad flag.
bool IsKeypadKey(guint keyval) {
    return (keyval >= GDK_KEY_KP_Space && keyval <= GDK_KEY_KP_9) ||
           (keyval >= GDK_KEY_Left && keyval <= GDK_KEY_Down);
}

// Return and keypad Enter give carriage return and Backspace gives DEL; other keys give their
// Unicode character as UTF-8, or an empty string when they have none or it is a control character.
std::string Utf8ForKeyval(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            return "\r";
        case GDK_KEY_Tab:
            return "\t";
        case GDK_KEY_Escape:
            return "\x1b";
        case GDK_KEY_BackSpace:
            return "\x7f";
        default:
            break;
    }
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c == 0 || g_unichar_iscntrl(c)) return "";
    // Eight zeroed bytes hold the at most six bytes g_unichar_to_utf8 writes plus the terminator.
    char text[8] = {};
    g_unichar_to_utf8(c, text);
    return text;
}

ns::Ref<ns::Event> MakeKeyEvent(GdkEventKey* key, ns::Window* window) {
    ns::Event::Fields f;
    const bool pressed = key->type == GDK_KEY_PRESS;
    const guint ownMask = ModifierMaskOfKey(key->keyval);
    // Any modifier key, Caps Lock included, becomes a FlagsChanged event and is tracked before the
    // flags are built, so its own side already counts as held.
    if (key->is_modifier || ownMask != 0 || key->keyval == GDK_KEY_Caps_Lock) {
        TrackModifierKey(key->keyval, pressed);
        f.type = ns::EventType::FlagsChanged;
    } else {
        f.type = pressed ? ns::EventType::KeyDown : ns::EventType::KeyUp;
    }
    guint state = key->state;
    // The toolkit reports the state before the event; a modifier key's own event
    // carries the state after it.
    if (ownMask != 0) state = pressed ? (state | ownMask) : (state & ~ownMask);
    f.modifierFlags = ModifierFlagsForState(state, key->keyval, pressed);
    if (f.type != ns::EventType::FlagsChanged) {
        f.characters = Utf8ForKeyval(key->keyval);
        guint plain = key->keyval;
        // Translates the hardware key with only Shift kept from the state, so Control or Alt held
        // with a key do not change these characters, while Shift does.
        gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_window_get_display(key->window)),
                                            key->hardware_keycode,
                                            static_cast<GdkModifierType>(key->state & GDK_SHIFT_MASK), key->group,
                                            &plain, nullptr, nullptr, nullptr);
        f.charactersIgnoringModifiers = Utf8ForKeyval(plain);
    }
    f.windowNumber = window ? window->WindowNumber() : 0;
    // Toolkit time is in milliseconds: 1500 gives 1.5 seconds.
    f.timestamp = key->time / 1000.0;
    return ns::MakeRef<ns::Event>(f);
}

ns::Ref<ns::Event> MakeButtonEvent(GdkEventButton* button, ns::Window* window) {
    ns::Event::Fields f;
    const bool pressed = button->type == GDK_BUTTON_PRESS;
    // Button 1 is left (number 0), 3 is right (number 1), 2 keeps 2, and any other button n gets n
    // − 1, so button 8 becomes 7.
    switch (button->button) {
        case 1:
            f.type = pressed ? ns::EventType::LeftMouseDown : ns::EventType::LeftMouseUp;
            f.buttonNumber = 0;
            break;
        case 3:
            f.type = pressed ? ns::EventType::RightMouseDown : ns::EventType::RightMouseUp;
            f.buttonNumber = 1;
            break;
        default:
            f.type = pressed ? ns::EventType::OtherMouseDown : ns::EventType::OtherMouseUp;
            f.buttonNumber = button->button == 2 ? 2 : int64_t(button->button) - 1;
            break;
    }
    f.modifierFlags = ModifierFlagsForState(button->state, 0, false);
    f.windowNumber = window ? window->WindowNumber() : 0;
    gint ox = 0, oy = 0;
    // Location is relative to the effective toplevel's origin: root (500,300) with origin (100,50)
    // gives (400,250); without a toplevel the root position is kept.
    if (GdkWindow* top = gdk_window_get_effective_toplevel(button->window)) gdk_window_get_origin(top, &ox, &oy);
    f.location = {button->x_root - ox, button->y_root - oy};
    f.timestamp = button->time / 1000.0;
    return ns::MakeRef<ns::Event>(f);
}

// Monitors run in the order they were added; a monitor removed by an earlier one does
// not run. Null: consumed.
ns::Event* RunMonitors(ns::Event* event) {
    const ns::EventMask bit = ns::EventMaskFromType(event->Type());
    // Iterates a copy so handlers may add or remove monitors; a monitor added during the run is
    // not called for this event.
    std::vector<ns::Ref<ns::Monitor>> monitors = ns::Monitors();
    for (const auto& monitor : monitors) {
        if ((monitor->mask & bit) == 0 || !monitor->handler) continue;
        auto stillAdded = std::find(ns::Monitors().begin(), ns::Monitors().end(), monitor) != ns::Monitors().end();
        if (!stillAdded) continue;
        // The handler is copied so it stays valid if it removes its own monitor while running.
        ns::Event::LocalMonitorHandler handler = monitor->handler;
        ns::Event* result = handler(event);
        if (result == nullptr) return nullptr;
        // A handler may return a different event, which later monitors and the dispatch then
        // receive.
        event = result;
    }
    return event;
}

void HandleEvent(GdkEvent* event, gpointer) {
    ns::Ref<ns::Event> framework;
    ns::Window* window = nullptr;
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            window = WindowForGdkWindow(event->any.window);
            framework = MakeKeyEvent(&event->key, window);
            break;
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            window = WindowForGdkWindow(event->any.window);
            framework = MakeButtonEvent(&event->button, window);
            break;
        // Every other event type, double and triple clicks included, goes straight to the toolkit
        // without monitors or counting.
        default:
            gtk_main_do_event(event);
            return;
    }
    // Modifier key presses become FlagsChanged and are not counted as key presses.
    const bool keyPress = framework->Type() == ns::EventType::KeyDown;
    const bool buttonPress = event->type == GDK_BUTTON_PRESS;
    GdkEvent* outer = std::exchange(g_current, event);
    // Attaching the toolkit event lets ForwardToToolkit hand this event back while it is
    // dispatched.
    framework->SetToolkitEvent(event);
    ns::Ref<ns::Event> dispatched(RunMonitors(framework.get()));
    if (dispatched) {
        ns::Application* app = ns::Application::Shared();
        // The application's current event is restored after sending, so a nested dispatch leaves
        // the outer one in place.
        ns::Event* previous = app->CurrentEvent();
        app->SetCurrentEvent(dispatched.get());
        app->SendEvent(dispatched.get());
        app->SetCurrentEvent(previous);
    }
    // Events kept by a handler must not reach back to the toolkit's freed event.
    framework->SetToolkitEvent(nullptr);
    if (dispatched) dispatched->SetToolkitEvent(nullptr);
    g_current = outer;
    // Counters advance after dispatch even when a monitor consumed the event.
    if (keyPress) ++g_keyPresses;
    if (buttonPress) ++g_buttonPresses;
}

}  // namespace

// Each active modifier also gets a device bit; the right-side bit is set only when the right key
// is tracked as held and the left is not, so both held, or neither tracked, reports the left side.
ns::EventModifierFlags ModifierFlagsForState(guint state, guint keyval, bool) {
    ns::ToolkitModifiers m;
    m.shift = state & GDK_SHIFT_MASK;
    m.control = state & GDK_CONTROL_MASK;
    m.alt = state & GDK_MOD1_MASK;
    // Both the Super and Mod4 bits count as Command.
    m.super = state & (GDK_SUPER_MASK | GDK_MOD4_MASK);
    m.capsLock = state & GDK_LOCK_MASK;
    ns::EventModifierFlags flags = ns::ModifierFlagsFromToolkit(m);
    if (m.shift) flags |= Held(GDK_KEY_Shift_R) && !Held(GDK_KEY_Shift_L) ? ns::kDeviceRightShift : ns::kDeviceLeftShift;
    if (m.control)
        flags |= Held(GDK_KEY_Control_R) && !Held(GDK_KEY_Control_L) ? ns::kDeviceRightControl : ns::kDeviceLeftControl;
    if (m.alt) flags |= Held(GDK_KEY_Alt_R) && !Held(GDK_KEY_Alt_L) ? ns::kDeviceRightOption : ns::kDeviceLeftOption;
    if (m.super)
        flags |= Held(GDK_KEY_Super_R) && !Held(GDK_KEY_Super_L) ? ns::kDeviceRightCommand : ns::kDeviceLeftCommand;
    if (keyval != 0 && IsKeypadKey(keyval)) flags |= ns::kEventModifierFlagNumericPad;
    if (keyval != 0 && IsFunctionKey(keyval)) flags |= ns::kEventModifierFlagFunction;
    // Help also carries the function flag from IsFunctionKey.
    if (keyval == GDK_KEY_Help) flags |= ns::kEventModifierFlagHelp;
    return flags;
}

void InstallEventHandler() {
    // Replaces the toolkit's event handler, so every event reaches HandleEvent first and only
    // non-key, non-button events reach gtk_main_do_event unchanged.
    gdk_event_handler_set(HandleEvent, nullptr, nullptr);
}

uint64_t DispatchedKeyPresses() {
    return g_keyPresses;
}

uint64_t DispatchedButtonPresses() {
    return g_buttonPresses;
}

void ForwardToToolkit(ns::Event* event) {
    if (event == nullptr) return;
    // Works only while the event is being dispatched; afterwards its toolkit event is cleared and
    // this does nothing.
    if (auto* toolkit = static_cast<GdkEvent*>(event->ToolkitEvent())) gtk_main_do_event(toolkit);
}

}  // namespace ui::internal
