#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Turns browser input events into operating-system events at the target's screen position.
// The injector takes no lock: the caller never overlaps its operations.
class IInputInjector {
public:
    virtual ~IInputInjector() = default;

    // Input goes to that OS window; its process and bounds are looked up.
    virtual void SetTargetWindow(uint32_t windowId) = 0;
    // Input goes to that rectangle in global screen points, owned by process `pid`.
    virtual void SetTargetRegion(int32_t x, int32_t y, int32_t width, int32_t height,
                                 int32_t pid) = 0;
    // One input event as JSON text; malformed input posts nothing and reports nothing.
    virtual void ProcessInputEvent(const std::string& json) = 0;
};

// Never null; a new injector has no target and has opened nothing.
std::unique_ptr<IInputInjector> CreateInputInjector();
