#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "media/IInputInjector.h"
#include "platform/Geometry.h"

// Turns browser input events into the platform's mouse, wheel and key events at the
// target's screen position. Moves and keys go to the target's process (or the system's
// event stream without one); presses and wheel turns go to the system's event stream after
// the target's application has come to the front; releases go there without that.
class MacInputInjector final : public IInputInjector {
public:
    MacInputInjector() = default;

    void SetTargetWindow(uint32_t windowId) override;
    void SetTargetRegion(int32_t x, int32_t y, int32_t width, int32_t height, int32_t pid) override;
    void ProcessInputEvent(const std::string& json) override;

private:
    void RefreshWindowBounds();
    void EnsureTargetAppReadyForMouseInput();
    void PostMouseDown(int32_t button, cg::Point position);
    void PostMouseUp(int32_t button, cg::Point position);
    void PostWheel(double deltaY, cg::Point position);

    // Events and targeting calls arrive on several threads; they take turns here, which
    // also posts events in the order of the calls.
    std::mutex operationMutex;
    // The fields below are the operations' own, under operationMutex.
    uint32_t targetWindowId = 0;
    int32_t targetPid = 0;
    cg::Rect bounds{};
    int32_t eventCount = 0;
    bool regionMode = false;
};
