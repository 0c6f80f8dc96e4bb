// The 25 exports. Each passes Guard, which keeps every exception inside, turns it into the
// export's failure value and passes the process's gate, so that no export runs while the
// process-wide core is being released, nor after.
#include "core/Exports.h"

#include <atomic>
#include <string>

#include "core/HostText.h"
#include "core/Qivara.h"
#include "core/QivaraServer.h"

namespace {

// Null while no test probe is set; Guard loads it on every call that gets past the gate and the
// core check.
std::atomic<qvrexports::BodyProbe> bodyProbe{nullptr};

// Runs body on the process-wide core while holding a pass through the process gate; a shut gate, a
// missing core or any exception all answer `failure`. The probe runs just before body, inside the
// try, so a throwing probe comes back as the failure value.
template <typename Result, typename Body>
Result Guard(Result failure, Body&& body) noexcept {
    try {
        // The pass lives until body returns, so the gate stays passed for the whole call.
        CallGate::Pass pass(QivaraServer::ProcessGate());
        if (!pass) return failure;
        QivaraServer* core = QivaraServer::Instance();
        if (core == nullptr) return failure;
        if (const qvrexports::BodyProbe probe = bodyProbe.load(std::memory_order_relaxed)) probe();
        return body(*core);
    } catch (...) {
        // Locks are scoped, so none stays held.
        return failure;
    }
}

// Gives void bodies the same gate, core check and catch through Guard, with a throwaway int
// result.
template <typename Body>
void GuardVoid(Body&& body) noexcept {
    Guard(0, [&](QivaraServer& core) {
        body(core);
        return 0;
    });
}

}  // namespace

// Storing null removes the probe.
void qvrexports::SetBodyProbe(BodyProbe probe) {
    bodyProbe.store(probe);
}

// ---- Server ----

QVR_EXPORT int QVR_StartServer(int port) {
    return Guard(0, [&](QivaraServer& core) { return core.Start(port); });
}

QVR_EXPORT void QVR_StopServer() {
    GuardVoid([](QivaraServer& core) { core.Stop(); });
}

QVR_EXPORT bool QVR_IsRunning() {
    return Guard(false, [](QivaraServer& core) { return core.IsRunning(); });
}

QVR_EXPORT int QVR_GetBoundPort() {
    return Guard(0, [](QivaraServer& core) { return core.GetBoundPort(); });
}

QVR_EXPORT void QVR_SetZorvanPid(int pid) {
    GuardVoid([&](QivaraServer& core) { core.SetZorvanPid(pid); });
}

QVR_EXPORT bool QVR_SendDataChannelMessage(const char* data, int length) {
    // Null or empty data is refused before the gate, without reaching the core.
    if (data == nullptr || length < 1) return false;
    return Guard(false, [&](QivaraServer& core) { return core.SendDataChannelMessage(data, length); });
}

QVR_EXPORT void QVR_SetLogCallback(QvrLogCallback callback) {
    GuardVoid([&](QivaraServer& core) { core.SetLogCallback(callback); });
}

// ---- Window list ----

QVR_EXPORT bool QVR_UpdateWindowList(const char* json) {
    // Null json is passed on; UpdateWindowList answers false for it.
    return Guard(false, [&](QivaraServer& core) { return core.UpdateWindowList(json); });
}

QVR_EXPORT bool QVR_GetWindowListJson(char* buffer, int capacity, int* outLength) {
    return Guard(false, [&](QivaraServer& core) {
        // The merged list is built afresh on each call; when the buffer is null or too small only
        // the length comes back, so the host can call again with that capacity.
        return host_text::CopyList(core.BuildMergedWindowListJson(), buffer, capacity, outLength);
    });
}

// ---- Frames ----

QVR_EXPORT bool QVR_PushFrame(const uint8_t* bgra, int width, int height, int stride) {
    return Guard(false, [&](QivaraServer& core) { return core.PushFrame(bgra, width, height, stride); });
}

// ---- Window capture and the hand-shakes ----

QVR_EXPORT bool QVR_StartCapture(int windowId, int fps, int width, int height) {
    return Guard(false, [&](QivaraServer& core) {
        // The id is reinterpreted as unsigned, so ids with the top bit set arrive from the host as
        // negative ints.
        return core.StartCapture(static_cast<uint32_t>(windowId), fps, width, height);
    });
}

QVR_EXPORT void QVR_StopCapture() {
    GuardVoid([](QivaraServer& core) { core.StopCapture(); });
}

QVR_EXPORT bool QVR_GetStreamStatusJson(char* buffer, int capacity, int* outLength) {
    return Guard(false, [&](QivaraServer& core) {
        // Same length-then-copy contract as the window list.
        return host_text::CopyList(core.GetStreamStatusInternal(), buffer, capacity, outLength);
    });
}

QVR_EXPORT int QVR_GetPendingUndockRequest() {
    return Guard(0, [](QivaraServer& core) { return core.GetPendingUndockRequest(); });
}

QVR_EXPORT void QVR_CompleteUndock(int instanceId, int osWindowId) {
    GuardVoid([&](QivaraServer& core) { core.CompleteUndock(instanceId, osWindowId); });
}

QVR_EXPORT int QVR_GetPendingRedockRequest() {
    return Guard(0, [](QivaraServer& core) { return core.GetPendingRedockRequest(); });
}

QVR_EXPORT void QVR_CompleteRedock(int instanceId) {
    GuardVoid([&](QivaraServer& core) { core.CompleteRedock(instanceId); });
}

// ---- Offscreen mode ----

QVR_EXPORT bool QVR_StartOffscreenCapture(int fps, int width, int height) {
    return Guard(false, [&](QivaraServer& core) {
        // StartOffscreenCapture returns nothing, so true only says the call passed the gate and
        // did not throw.
        core.StartOffscreenCapture(fps, width, height);
        return true;
    });
}

QVR_EXPORT bool QVR_IsOffscreenActive() {
    // Reads the core's atomic flag directly.
    return Guard(false, [](QivaraServer& core) { return core.offscreenActive.load(); });
}

QVR_EXPORT int QVR_GetPendingInput(char* buffer, int capacity) {
    // 0 is also what comes back when the gate is shut or the core is gone.
    return Guard(0, [&](QivaraServer& core) { return core.GetPendingInput(buffer, capacity); });
}

QVR_EXPORT bool QVR_GetPendingOffscreenRequest(char* windowType, int capacity, int* fps, int* width, int* height,
                                               float* dpr) {
    return Guard(false, [&](QivaraServer& core) {
        return core.offscreenRequest.Take(windowType, capacity, fps, width, height, dpr);
    });
}

QVR_EXPORT bool QVR_GetPendingCompositeRequest(char* layoutJson, int capacity, int* fps, int* width, int* height,
                                               float* dpr) {
    return Guard(false, [&](QivaraServer& core) {
        return core.compositeRequest.Take(layoutJson, capacity, fps, width, height, dpr);
    });
}

QVR_EXPORT bool QVR_GetPendingResize(int* width, int* height, float* dpr) {
    // As with the other pending getters, false is also Guard's failure value.
    return Guard(false, [&](QivaraServer& core) { return core.resizeRequest.Take(width, height, dpr); });
}

QVR_EXPORT int QVR_GetActiveOffscreenWindowType(char* buffer, int capacity) {
    return Guard(0, [&](QivaraServer& core) { return core.GetActiveOffscreenWindowType(buffer, capacity); });
}

QVR_EXPORT float QVR_GetSecondsSinceLastHeartbeat() {
    // -1 is the failure value, answered for a shut gate, a missing core or an exception.
    return Guard(-1.0f, [](QivaraServer& core) { return core.GetSecondsSinceLastHeartbeat(); });
}
