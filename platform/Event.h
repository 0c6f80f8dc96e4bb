#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Export.h"
#include "platform/Foundation.h"
#include "platform/Geometry.h"

// Key and mouse-button events of the application framework, with its numeric types,
// modifier bits and masks, and the application-local event monitors.
namespace ns {

class Window;

enum class EventType : uint64_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
};

// Device-independent modifier bits (the high half of the low 32 bits); the low 16
// bits are device-dependent (which of the left and right keys is held).
using EventModifierFlags = uint64_t;
constexpr EventModifierFlags kEventModifierFlagCapsLock = 1u << 16;
constexpr EventModifierFlags kEventModifierFlagShift = 1u << 17;
constexpr EventModifierFlags kEventModifierFlagControl = 1u << 18;
constexpr EventModifierFlags kEventModifierFlagOption = 1u << 19;
constexpr EventModifierFlags kEventModifierFlagCommand = 1u << 20;
constexpr EventModifierFlags kEventModifierFlagNumericPad = 1u << 21;
constexpr EventModifierFlags kEventModifierFlagHelp = 1u << 22;
constexpr EventModifierFlags kEventModifierFlagFunction = 1u << 23;
constexpr EventModifierFlags kEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000u;
// Device-dependent bits: which key of a pair is down.
constexpr EventModifierFlags kDeviceLeftControl = 0x0001;
constexpr EventModifierFlags kDeviceLeftShift = 0x0002;
constexpr EventModifierFlags kDeviceRightShift = 0x0004;
constexpr EventModifierFlags kDeviceLeftCommand = 0x0008;
constexpr EventModifierFlags kDeviceRightCommand = 0x0010;
constexpr EventModifierFlags kDeviceLeftOption = 0x0020;
constexpr EventModifierFlags kDeviceRightOption = 0x0040;
constexpr EventModifierFlags kDeviceRightControl = 0x2000;

// One bit per event type: 1 << type.
using EventMask = uint64_t;
constexpr EventMask EventMaskFromType(EventType type) {
    return EventMask(1) << static_cast<uint64_t>(type);
}
constexpr EventMask kEventMaskLeftMouseDown = EventMaskFromType(EventType::LeftMouseDown);
constexpr EventMask kEventMaskRightMouseDown = EventMaskFromType(EventType::RightMouseDown);
constexpr EventMask kEventMaskOtherMouseDown = EventMaskFromType(EventType::OtherMouseDown);
constexpr EventMask kEventMaskKeyDown = EventMaskFromType(EventType::KeyDown);
constexpr EventMask kEventMaskKeyUp = EventMaskFromType(EventType::KeyUp);
constexpr EventMask kEventMaskAny = ~EventMask(0);

// The platform's modifier keys as the framework sees them.
struct ToolkitModifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    bool capsLock = false;
};
// Super is Command, Ctrl is Control, Alt is Option; Shift and Caps Lock keep their
// roles.
PLATFORM_EXPORT EventModifierFlags ModifierFlagsFromToolkit(const ToolkitModifiers& modifiers);

class PLATFORM_EXPORT Event final : public virtual Object {
public:
    EventType Type() const { return type; }
    EventModifierFlags ModifierFlags() const { return modifierFlags; }
    // Key events: the text the key gives with no modifier but Shift; empty for other
    // events.
    const std::string& CharactersIgnoringModifiers() const { return charactersIgnoringModifiers; }
    const std::string& Characters() const { return characters; }
    // The framework window the event belongs to; 0 for a window of the toolkit's own
    // (a dialog, the inspector).
    int64_t WindowNumber() const { return windowNumber; }
    // Null when the window is not a framework window or is gone.
    Window* GetWindow() const;
    // In the window's coordinates (origin top left); (0, 0) for key events.
    cg::Point LocationInWindow() const { return location; }
    // 0 left, 1 right, 2 and up the other buttons.
    int64_t ButtonNumber() const { return buttonNumber; }
    // Seconds since the system started.
    double Timestamp() const { return timestamp; }
    const objc::Class& GetClass() const override;
    std::string Description() const override;

    // Calls the handler with every event of the application whose type is in the mask,
    // before it is dispatched; the handler returns the event to let it go on, or null to
    // consume it. Monitors run in the order they were added. The token removes it.
    using LocalMonitorHandler = std::function<Event*(Event* event)>;
    static Ref<Object> AddLocalMonitorForEventsMatchingMask(EventMask mask, LocalMonitorHandler handler);
    // A token that is not a live monitor does nothing.
    static void RemoveMonitor(Object* token);
    // The pointer in screen coordinates (origin top left of the screen).
    static cg::Point MouseLocation();

    struct Fields {
        EventType type = EventType::KeyDown;
        EventModifierFlags modifierFlags = 0;
        std::string characters;
        std::string charactersIgnoringModifiers;
        int64_t windowNumber = 0;
        cg::Point location;
        int64_t buttonNumber = 0;
        double timestamp = 0;
    };
    explicit Event(const Fields& fields);
    // The toolkit's own event this one was made from, for the platform.
    void* ToolkitEvent() const { return toolkitEvent; }
    void SetToolkitEvent(void* event) { toolkitEvent = event; }

private:
    EventType type;
    EventModifierFlags modifierFlags;
    std::string characters;
    std::string charactersIgnoringModifiers;
    int64_t windowNumber;
    cg::Point location;
    int64_t buttonNumber;
    double timestamp;
    void* toolkitEvent = nullptr;  // lent for the dispatch
};

}  // namespace ns
