#include "media/MacInputInjector.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/Log.h"
#include "media/InputEventJson.h"
#include "media/NumericCast.h"
#include "platform/EventPosting.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace {

constexpr int32_t kLoggedFirstEvents = 5;
constexpr int32_t kLogEvery = 100;
constexpr int32_t kRefreshEvery = 60;
constexpr int kActivationPolls = 24;
constexpr std::chrono::milliseconds kActivationPoll{5};
constexpr int32_t kRightButton = 2;  // the browser's MouseEvent.button

// Owns one created event until it has been posted.
class EventHolder {
public:
    explicit EventHolder(cg::EventRef event) : event_(event) {}
    ~EventHolder() { cf::Release(event_); }
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;
    cg::EventRef get() const { return event_; }
    explicit operator bool() const { return event_ != nullptr; }

private:
    cg::EventRef event_;
};

void PostToSystem(const EventHolder& event) {
    if (event) cg::EventPost(cg::EventTapLocation::HIDEventTap, event.get());
}

int32_t FrontmostPid() {
    const auto front = ns::Workspace::SharedWorkspace().FrontmostApplication();
    return front ? front->ProcessIdentifier() : 0;
}

}  // namespace

std::unique_ptr<IInputInjector> CreateInputInjector() {
    return std::make_unique<MacInputInjector>();
}

void MacInputInjector::SetTargetWindow(uint32_t windowId) {
    std::lock_guard<std::mutex> lock(operationMutex);
    targetWindowId = windowId;
    targetPid = 0;
    regionMode = false;
    RefreshWindowBounds();
    qvrlog::Print("[QVR-MacInput] Target window=%u pid=%d bounds=(%.0f,%.0f,%.0f,%.0f)\n", windowId, targetPid,
                  bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height);
}

void MacInputInjector::SetTargetRegion(int32_t x, int32_t y, int32_t width, int32_t height, int32_t pid) {
    std::lock_guard<std::mutex> lock(operationMutex);
    regionMode = true;
    bounds = cg::RectMake(x, y, width, height);
    targetPid = pid;
    targetWindowId = 0;
    qvrlog::Print("[QVR-MacInput] Target region=(%d,%d %dx%d) pid=%d\n", x, y, width, height, pid);
}

void MacInputInjector::RefreshWindowBounds() {
    if (regionMode || targetWindowId == 0) return;
    cf::ArrayRef list = cg::WindowListCopyWindowInfo(cg::kWindowListOptionIncludingWindow, targetWindowId);
    if (list == nullptr) return;
    if (cf::ArrayGetCount(list) > 0) {
        if (cf::DictionaryRef entry = cf::AsDictionary(cf::ArrayGetValueAtIndex(list, 0))) {
            if (cf::NumberRef pid = cf::AsNumber(cf::DictionaryGetValue(entry, cg::kWindowOwnerPID))) {
                int32_t value = 0;
                cf::NumberGetValue(pid, cf::NumberType::SInt32, &value);
                targetPid = value;
            }
            cg::Rect rect;
            if (cg::RectMakeWithDictionaryRepresentation(cf::AsDictionary(cf::DictionaryGetValue(entry, cg::kWindowBounds)),
                                                         &rect))
                bounds = rect;
        }
    }
    cf::Release(list);
}

void MacInputInjector::EnsureTargetAppReadyForMouseInput() {
    if (targetPid <= 0) return;
    if (FrontmostPid() == targetPid) return;
    const auto app = ns::RunningApplication::WithProcessIdentifier(targetPid);
    if (!app) return;
    app->ActivateWithOptions(ns::kApplicationActivateIgnoringOtherApps);
    qvrlog::Print("[QVR-MacInput] Activated app: %s (pid=%d)\n", app->LocalizedName().c_str(), targetPid);
    // Bounded: after about 120 ms the event is posted whether the application came or not.
    for (int i = 0; i < kActivationPolls; ++i) {
        if (FrontmostPid() == targetPid) return;
        std::this_thread::sleep_for(kActivationPoll);
    }
}

void MacInputInjector::ProcessInputEvent(const std::string& json) {
    std::lock_guard<std::mutex> lock(operationMutex);
    const std::string type = JsonType(json);
    const double x = JsonDouble(json, "x", 0.0);
    const double y = JsonDouble(json, "y", 0.0);

    // Wraps instead of overflowing after 2^31 events; the log and refresh cadence go on.
    eventCount = static_cast<int32_t>(static_cast<uint32_t>(eventCount) + 1u);
    const int32_t n = eventCount;
    if ((n >= 1 && n <= kLoggedFirstEvents) || n % kLogEvery == 0)
        qvrlog::Print("[QVR-MacInput] #%d type=%s rel=(%.0f,%.0f) win=(%.0f,%.0f)\n", n, type.c_str(), x, y,
                      bounds.origin.x, bounds.origin.y);
    if (n % kRefreshEvery == 1) RefreshWindowBounds();

    const cg::Point position{x + bounds.origin.x, y + bounds.origin.y};
    if (type == "mousemove") {
        EventHolder move(cg::EventCreateMouseEvent(nullptr, cg::EventType::MouseMoved, position, cg::MouseButton::Left));
        if (!move) return;
        if (targetPid > 0)
            cg::EventPostToPid(targetPid, move.get());
        else
            PostToSystem(move);
    } else if (type == "mousedown") {
        PostMouseDown(SaturatingTruncate<int32_t>(JsonDouble(json, "button", 0.0)), position);
    } else if (type == "mouseup") {
        PostMouseUp(SaturatingTruncate<int32_t>(JsonDouble(json, "button", 0.0)), position);
    } else if (type == "wheel") {
        PostWheel(JsonDouble(json, "deltaY", 0.0), position);
    } else if (type == "keydown" || type == "keyup") {
        const int32_t keyCode = SaturatingTruncate<int32_t>(JsonDouble(json, "keyCode", 0.0));
        EventHolder key(cg::EventCreateKeyboardEvent(nullptr, static_cast<cg::KeyCode>(keyCode & 0xFFFF),
                                                     type == "keydown"));
        if (!key) return;
        if (targetPid > 0)
            cg::EventPostToPid(targetPid, key.get());
        else
            PostToSystem(key);
    }
}

void MacInputInjector::PostMouseDown(int32_t button, cg::Point position) {
    qvrlog::Print("[QVR-MacInput] MOUSEDOWN btn=%d screen=(%.0f,%.0f) pid=%d\n", button, position.x, position.y,
                  targetPid);
    EnsureTargetAppReadyForMouseInput();
    const bool right = button == kRightButton;
    PostToSystem(EventHolder(cg::EventCreateMouseEvent(
        nullptr, right ? cg::EventType::RightMouseDown : cg::EventType::LeftMouseDown, position,
        right ? cg::MouseButton::Right : cg::MouseButton::Left)));
}

void MacInputInjector::PostMouseUp(int32_t button, cg::Point position) {
    qvrlog::Print("[QVR-MacInput] MOUSEUP btn=%d screen=(%.0f,%.0f)\n", button, position.x, position.y);
    const bool right = button == kRightButton;
    PostToSystem(EventHolder(cg::EventCreateMouseEvent(
        nullptr, right ? cg::EventType::RightMouseUp : cg::EventType::LeftMouseUp, position,
        right ? cg::MouseButton::Right : cg::MouseButton::Left)));
}

void MacInputInjector::PostWheel(double deltaY, cg::Point position) {
    EnsureTargetAppReadyForMouseInput();
    PostToSystem(EventHolder(
        cg::EventCreateMouseEvent(nullptr, cg::EventType::MouseMoved, position, cg::MouseButton::Left)));
    EventHolder wheel(cg::EventCreateScrollWheelEvent(nullptr, cg::ScrollEventUnit::Pixel, 1,
                                                      SaturatingTruncate<int32_t>(-deltaY)));
    if (!wheel) return;
    cg::EventSetLocation(wheel.get(), position);
    PostToSystem(wheel);
}
