/*
 * Builds synthetic mouse, wheel and key events as cf objects that each carry a
 * desktop::PostedEvent record, and posts them by copying that record, stamping it with the target
 * pid and handing it to the desktop model's event log. The create functions fill the record's
 * fields. The setter and getters reach it through AsEvent, and they do nothing or return defaults
 * when that yields null. The sequence, window and frontmost fields are left at their defaults
 * here.
 */
#include "platform/EventPosting.h"

#include "platform/Desktop.h"
#include "platform/internal/DesktopModel.h"
#include "platform/internal/Object.h"

namespace cg {

class Event final : public cf::internal::Object {
public:
    Event() : Object(cf::internal::Kind::Event) {}
    desktop::PostedEvent fields;
};

namespace {

// Every caller treats a null result as "no event" and does nothing or returns a default.
Event* AsEvent(EventRef ref) {
    return cf::internal::Downcast<Event>(ref, cf::internal::Kind::Event);
}

bool IsMouseType(EventType type) {
    switch (type) {
        case EventType::LeftMouseDown:
        case EventType::LeftMouseUp:
        case EventType::RightMouseDown:
        case EventType::RightMouseUp:
        case EventType::MouseMoved:
            return true;
        default:
            return false;
    }
}

void Post(int32_t targetPid, EventRef ref) {
    Event* event = AsEvent(ref);
    if (event == nullptr) return;
    // A copy is logged, so one event can be posted again, or to another pid, and later
    // EventSetLocation calls do not change what was already recorded.
    desktop::PostedEvent posted = event->fields;
    posted.targetPid = targetPid;
    desktop::internal::RecordEvent(posted);
}

}  // namespace

EventRef EventCreateMouseEvent(EventSourceRef /*source*/, EventType mouseType, Point position,
                               MouseButton mouseButton) {
    // Only the five mouse types pass; ScrollWheel and the key types give null.
    if (!IsMouseType(mouseType)) return nullptr;
    auto* event = new Event();
    event->fields.type = mouseType;
    event->fields.location = position;
    event->fields.button = mouseButton;
    return event;
}

EventRef EventCreateScrollWheelEvent(EventSourceRef /*source*/, ScrollEventUnit units, uint32_t wheelCount,
                                     int32_t wheel1) {
    // A count of 1 to 3 is accepted, but only wheel1 is stored; a count of 0 or 4 gives null.
    if (wheelCount < 1 || wheelCount > 3) return nullptr;
    auto* event = new Event();
    event->fields.type = EventType::ScrollWheel;
    // The location is taken from the pointer when the event is created, not when it is posted;
    // EventSetLocation replaces it.
    event->fields.location = desktop::internal::PointerLocation();
    event->fields.wheelUnit = units;
    event->fields.wheelDelta = wheel1;
    return event;
}

EventRef EventCreateKeyboardEvent(EventSourceRef /*source*/, KeyCode virtualKey, bool keyDown) {
    auto* event = new Event();
    event->fields.type = keyDown ? EventType::KeyDown : EventType::KeyUp;
    event->fields.keyCode = virtualKey;
    event->fields.keyDown = keyDown;
    return event;
}

void EventSetLocation(EventRef ref, Point location) {
    if (Event* event = AsEvent(ref)) event->fields.location = location;
}

Point EventGetLocation(EventRef ref) {
    Event* event = AsEvent(ref);
    return event == nullptr ? Point{} : event->fields.location;
}

EventType EventGetType(EventRef ref) {
    Event* event = AsEvent(ref);
    // A null or foreign ref reads as MouseMoved, the same as PostedEvent's default type.
    return event == nullptr ? EventType::MouseMoved : event->fields.type;
}

void EventPost(EventTapLocation /*tap*/, EventRef event) {
    // The tap location is ignored; target pid 0 marks the system's event stream.
    Post(0, event);
}

void EventPostToPid(int32_t pid, EventRef event) {
    // A process that does not run receives nothing.
    if (desktop::internal::FindProcess(pid)) Post(pid, event);
}

}  // namespace cg
