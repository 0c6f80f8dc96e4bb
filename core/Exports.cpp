// The 25 exports. Each passes Guard, which keeps every exception inside, turns it into the
// export's failure value and passes the process's gate, so that no export runs while the
// process-wide core is being released, nor after.
#include <climits>
#include <cstring>
#include <string>

#include "core/Qivara.h"
#include "core/QivaraServer.h"

namespace {

template <typename Result, typename Body>
Result Guard(Result failure, Body&& body) noexcept {
    try {
        CallGate::Pass pass(QivaraServer::ProcessGate());
        if (!pass) return failure;
        QivaraServer* core = QivaraServer::Instance();
        if (core == nullptr) return failure;
        return body(*core);
    } catch (...) {
        // Locks are scoped, so none stays held.
        return failure;
    }
}

template <typename Body>
void GuardVoid(Body&& body) noexcept {
    Guard(0, [&](QivaraServer& core) {
        body(core);
        return 0;
    });
}

// The list form: the full length through `outLength`, and the whole text without a NUL only
// when it fits.
bool CopyListText(const std::string& text, char* buffer, int capacity, int* outLength) {
    const int length = text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    if (outLength != nullptr) *outLength = length;
    if (buffer == nullptr || capacity < length || static_cast<size_t>(length) != text.size()) return false;
    std::memcpy(buffer, text.data(), text.size());
    return true;
}

}  // namespace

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
    if (data == nullptr || length < 1) return false;
    return Guard(false, [&](QivaraServer& core) { return core.SendDataChannelMessage(data, length); });
}

QVR_EXPORT void QVR_SetLogCallback(QvrLogCallback callback) {
    GuardVoid([&](QivaraServer& core) { core.SetLogCallback(callback); });
}

// ---- Window list ----

QVR_EXPORT bool QVR_UpdateWindowList(const char* json) {
    return Guard(false, [&](QivaraServer& core) { return core.UpdateWindowList(json); });
}

QVR_EXPORT bool QVR_GetWindowListJson(char* buffer, int capacity, int* outLength) {
    return Guard(false, [&](QivaraServer& core) {
        return CopyListText(core.BuildMergedWindowListJson(), buffer, capacity, outLength);
    });
}

// ---- Frames ----

QVR_EXPORT bool QVR_PushFrame(const uint8_t* bgra, int width, int height, int stride) {
    return Guard(false, [&](QivaraServer& core) { return core.PushFrame(bgra, width, height, stride); });
}

// ---- Streams and offscreen mode: not wired to stream operations yet; each answers its
// failure value. ----

QVR_EXPORT bool QVR_StartCapture(int, int, int, int) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT void QVR_StopCapture() {
    GuardVoid([](QivaraServer& core) { core.StopCapture(); });
}

QVR_EXPORT bool QVR_GetStreamStatusJson(char*, int, int*) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT int QVR_GetPendingUndockRequest() {
    return Guard(0, [](QivaraServer&) { return 0; });
}

QVR_EXPORT void QVR_CompleteUndock(int, int) {
    GuardVoid([](QivaraServer&) {});
}

QVR_EXPORT int QVR_GetPendingRedockRequest() {
    return Guard(0, [](QivaraServer&) { return 0; });
}

QVR_EXPORT void QVR_CompleteRedock(int) {
    GuardVoid([](QivaraServer&) {});
}

QVR_EXPORT bool QVR_StartOffscreenCapture(int, int, int) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT int QVR_GetPendingInput(char*, int) {
    return Guard(0, [](QivaraServer&) { return 0; });
}

QVR_EXPORT bool QVR_GetPendingOffscreenRequest(char*, int, int*, int*, int*, float*) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT bool QVR_GetPendingCompositeRequest(char*, int, int*, int*, int*, float*) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT bool QVR_IsOffscreenActive() {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT bool QVR_GetPendingResize(int*, int*, float*) {
    return Guard(false, [](QivaraServer&) { return false; });
}

QVR_EXPORT int QVR_GetActiveOffscreenWindowType(char*, int) {
    return Guard(0, [](QivaraServer&) { return 0; });
}

QVR_EXPORT float QVR_GetSecondsSinceLastHeartbeat() {
    return Guard(-1.0f, [](QivaraServer&) { return -1.0f; });
}
