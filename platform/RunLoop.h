#pragma once

#include <string>

#include "platform/Export.h"
#include "platform/Foundation.h"

// The main thread's run loop, on the GLib main context, with the framework's modes:
// a timer fires only while the loop runs in one of the modes it was added for. The
// loop runs in the default mode, except while the platform tracks a drag (the event
// tracking mode) or runs a modal panel (the modal panel mode); the common modes are
// all three.
namespace ns {

using RunLoopMode = std::string;
PLATFORM_EXPORT extern const RunLoopMode kDefaultRunLoopMode;
PLATFORM_EXPORT extern const RunLoopMode kRunLoopCommonModes;
PLATFORM_EXPORT extern const RunLoopMode kEventTrackingRunLoopMode;
PLATFORM_EXPORT extern const RunLoopMode kModalPanelRunLoopMode;

class RunLoop;

// A timer that sends its selector to its target, with itself as the argument. A
// scheduled timer holds its target (and itself) until it is invalidated; a timer that
// does not repeat invalidates itself after firing.
class PLATFORM_EXPORT Timer final : public virtual Object {
public:
    // Not scheduled: add it to a run loop. An interval of 0 or less counts as 0.1 ms.
    static Ref<Timer> TimerWithTimeInterval(double seconds, Object* target, objc::Selector selector,
                                            Object* userInfo, bool repeats);
    ~Timer() override;
    void Invalidate();
    bool IsValid() const { return valid; }
    double TimeInterval() const { return interval; }
    Object* UserInfo() const { return userInfo.get(); }
    // Fires now, whatever its schedule; a timer that does not repeat is then invalidated.
    void Fire();
    const objc::Class& GetClass() const override;

    Timer(double seconds, Object* target, objc::Selector selector, Object* userInfo, bool repeats);

private:
    friend class RunLoop;
    friend struct TimerSource;
    double interval;
    Ref<Object> target;  // until invalidated
    objc::Selector selector;
    Ref<Object> userInfo;
    bool repeats;
    bool valid = true;
    struct TimerSource* source = nullptr;  // while scheduled
};

class PLATFORM_EXPORT RunLoop {
public:
    // The main thread's loop; there is no other.
    static RunLoop& Main();
    static RunLoop& Current() { return Main(); }
    // Schedules the timer for a mode (kRunLoopCommonModes: every mode). Adding an
    // invalidated timer does nothing; adding it again adds the mode.
    void AddTimer(Timer* timer, const RunLoopMode& mode);
    // Runs the loop once in the mode: until one event or timer was handled, or until
    // the limit date. False when it could not run (a mode that is not one of the four).
    bool RunModeBeforeDate(const RunLoopMode& mode, Date limit);
    // The mode in which the loop runs now.
    const RunLoopMode& CurrentMode() const;
};

}  // namespace ns
