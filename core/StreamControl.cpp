// Starting and ending streams: window and region capture, the switch into offscreen mode
// and out of it, and the status of the stream.
#include <memory>
#include <string>

#include "core/StreamTurn.h"
#include "json/JsonText.h"
#include "log/Log.h"

// Each public entry takes the StreamTurn and then calls its Held variant, whose StreamTurn
// parameter shows that the caller already holds the turn.
bool QivaraServer::StartCapture(uint32_t windowId, int fps, int width, int height) {
    StreamTurn turn(*this);
    return StartCaptureHeld(turn, windowId, fps, width, height);
}

void QivaraServer::StopCapture() {
    StreamTurn turn(*this);
    StopCaptureHeld(turn);
}

void QivaraServer::StartOffscreenCapture(int fps, int width, int height) {
    StreamTurn turn(*this);
    StartOffscreenHeld(turn, fps, width, height);
}

// Returns false when there is no capture source, when the undock wait is cut, or when a virtual
// window has no usable region.
bool QivaraServer::StartCaptureHeld(const StreamTurn&, uint32_t windowId, int fps, int width, int height) {
    const auto source = std::atomic_load(&capture);
    if (!source) return false;
    // What an earlier stream left is ended first, as a stop would: offscreen mode, the
    // capture, and a view that an earlier start undocked.
    if (offscreenActive.load()) LeaveOffscreenMode();
    if (source->IsCapturing()) source->Stop();
    if (undockedInstanceId != 0) RedockView();

    // Runs before any step that can fail, so a failed start still leaves the new request fields
    // with the frame count and encoder size at 0.
    SetStreamRequest(static_cast<int>(windowId), fps, width, height);

    uint32_t target = windowId;
    // Instance 0 stands for "no request" in the undock slot, so it cannot be asked for.
    if (windowId > kVirtualWindowBase) {
        bool cut = false;
        // The instance is the offset above the base: a request for base + 3 asks to undock
        // instance 3.
        const uint32_t window = UndockView(static_cast<int>(windowId - kVirtualWindowBase), cut);
        // Another stream request is waiting for the turn, so this start returns at once and the
        // turn is released on return.
        if (cut) return false;
        // A window of 0 means the undock failed or timed out; target stays the virtual id and the
        // start falls through to region capture.
        if (window != 0) target = window;
    }

    if (const auto injector = std::atomic_load(&inputInjector)) {
        if (target < kVirtualWindowBase) {
            injector->SetTargetWindow(target);
        } else {
            const auto region = FindRegionForVirtualWindow(target);
            // An empty region leaves the injector's target unchanged.
            if (region.width > 0 && region.height > 0)
                injector->SetTargetRegion(region.x, region.y, region.width, region.height, zorvanPid.load());
        }
    }
    ResetStreamCounters();
    source->SetAudioCallback(CapturedAudioCallback());
    // 1 selects VP8 and 0 selects H264. This is set and the encoder callback is wired before the
    // source starts, so the first frames have somewhere to go.
    webrtc.videoCodec = useVp8.load() ? 1 : 0;
    WireEncoderCallback();

    if (target < kVirtualWindowBase) return source->Start(target, fps, width, height, CapturedFrameCallback());
    const auto region = FindRegionForVirtualWindow(target);
    // The region is looked up again here, and a failed lookup returns false after the counters and
    // callbacks have already been reset.
    if (region.width <= 0 || region.height <= 0) {
        qvrlog::Print("[QVR] No region found for virtual window 0x%x\n", target);
        return false;
    }
    qvrlog::Print("[QVR] Starting region capture for virtual window 0x%x: (%d,%d %dx%d)\n", target, region.x, region.y,
                  region.width, region.height);
    return source->StartRegion(region, fps, width, height, CapturedFrameCallback());
}

void QivaraServer::StopCaptureHeld(const StreamTurn&) {
    if (offscreenActive.load()) LeaveOffscreenMode();
    if (const auto source = std::atomic_load(&capture); source && source->IsCapturing()) source->Stop();
    if (undockedInstanceId != 0) RedockView();
    // Width and height are kept, so the status still reports the last requested size.
    captureWindowId = 0;
    captureFps = 0;
}

void QivaraServer::StartOffscreenHeld(const StreamTurn&, int fps, int width, int height) {
    if (const auto source = std::atomic_load(&capture); source && source->IsCapturing()) source->Stop();
    // A window id of -1 marks the offscreen request in the status.
    SetStreamRequest(-1, fps, width, height);
    // Must be set before InstallInputCallback runs below, because that call picks the handler from
    // this flag.
    offscreenActive.exchange(true);

    const bool wasSet = heartbeatSeen.load();
    // -1 stays in the log when no heartbeat had been seen.
    float staleAge = -1.0f;
    if (wasSet && heartbeatSeen.load()) {
        std::lock_guard<std::mutex> lock(heartbeatMutex);
        staleAge = HeartbeatAgeLocked();
    }
    {
        std::lock_guard<std::mutex> lock(heartbeatMutex);
        // Cleared while heartbeatMutex is held, the same lock the age is read under; the logged
        // values describe the state before this reset.
        heartbeatSeen.exchange(false);
        qvrlog::Print("[QVR] StartOffscreenCapture: reset heartbeat (wasSet=%d staleAge=%.1fs dcActive=%d)\n",
                      wasSet ? 1 : 0, staleAge, webrtc.IsActive() ? 1 : 0);
    }

    ResetStreamCounters();
    InstallInputCallback();
    webrtc.videoCodec = useVp8.load() ? 1 : 0;
    WireEncoderCallback();
    qvrlog::Print("[QVR] Offscreen capture started: %dx%d @%dfps\n", width, height, fps);
}

// E.g. a new start shows frameCount 0 and encoderSize "0x0" until capture and the encoder fill
// these in.
void QivaraServer::SetStreamRequest(int windowId, int fps, int width, int height) {
    captureWindowId = windowId;
    captureFps = fps;
    captureWidth = width;
    captureHeight = height;
    captureFrames = 0;
    encoderWidth = 0;
    encoderHeight = 0;
}

void QivaraServer::LeaveOffscreenMode() {
    // Cleared first so that InstallInputCallback below switches back to PostCaptureInput.
    offscreenActive.exchange(false);
    {
        std::lock_guard<std::mutex> lock(offscreenTypeMutex);
        activeOffscreenWindowType.clear();
    }
    InstallInputCallback();
    {
        std::lock_guard<std::mutex> lock(inputQueueMutex);
        // Queued input is dropped only after the handler has been switched.
        pendingInput.Clear();
    }
    heartbeatSeen.exchange(false);
    qvrlog::Print("[QVR] Offscreen capture stopped\n");
}

// The handler is chosen from offscreenActive at install time, so a change to the flag takes effect
// only when this is called again.
void QivaraServer::InstallInputCallback() {
    webrtc.SetInputCallback(
        GatedInput(offscreenActive.load() ? &QivaraServer::HandleOffscreenInput : &QivaraServer::PostCaptureInput));
}

std::string QivaraServer::GetStreamStatusInternal() {
    const auto source = std::atomic_load(&capture);
    const bool offscreen = offscreenActive.load();
    // Offscreen mode counts as capturing even with no capture source.
    const bool capturing = (source && source->IsCapturing()) || offscreen;
    std::string out;
    out.reserve(160);
    json::AppendBool(out, "{\"capturing\":", capturing);
    json::AppendString(out, ",\"mode\":", offscreen ? "offscreen" : "os_capture");
    // -1 in offscreen mode and 0 after a stop.
    json::AppendInt(out, ",\"windowId\":", captureWindowId.load());
    json::AppendInt(out, ",\"fps\":", captureFps.load());
    json::AppendInt(out, ",\"width\":", captureWidth.load());
    json::AppendInt(out, ",\"height\":", captureHeight.load());
    json::AppendInt(out, ",\"frameCount\":", static_cast<long long>(captureFrames.load()));
    out += '}';
    return out;
}
