#pragma once

#include <cstdint>

#include "platform/CoreFoundation.h"
#include "platform/Export.h"
#include "platform/Geometry.h"

// Synthetic mouse, wheel and key events, posted to the system's event stream or to one
// process. Events are cf objects.
namespace cg {

class Event;
using EventRef = Event*;
class EventSource;
using EventSourceRef = EventSource*;  // only null (no source) is used

enum class EventType : uint32_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    KeyDown = 10,
    KeyUp = 11,
    ScrollWheel = 22,
};

enum class MouseButton : uint32_t { Left = 0, Right = 1, Center = 2 };
enum class ScrollEventUnit : uint32_t { Pixel = 0, Line = 1 };
enum class EventTapLocation : uint32_t { HIDEventTap = 0, SessionEventTap = 1 };
using KeyCode = uint16_t;

// Null when the type is not a mouse type.
PLATFORM_EXPORT EventRef EventCreateMouseEvent(EventSourceRef source, EventType mouseType,
                                               Point mouseCursorPosition, MouseButton mouseButton);
// One wheel (the vertical one) turned by wheel1; located at the pointer until set.
PLATFORM_EXPORT EventRef EventCreateScrollWheelEvent(EventSourceRef source, ScrollEventUnit units,
                                                     uint32_t wheelCount, int32_t wheel1);
// Without modifier flags.
PLATFORM_EXPORT EventRef EventCreateKeyboardEvent(EventSourceRef source, KeyCode virtualKey, bool keyDown);
PLATFORM_EXPORT void EventSetLocation(EventRef event, Point location);
PLATFORM_EXPORT Point EventGetLocation(EventRef event);
PLATFORM_EXPORT EventType EventGetType(EventRef event);

// Into the system's event stream, at the event's location.
PLATFORM_EXPORT void EventPost(EventTapLocation tap, EventRef event);
// To that process alone.
PLATFORM_EXPORT void EventPostToPid(int32_t pid, EventRef event);

}  // namespace cg
