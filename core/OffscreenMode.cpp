// Offscreen mode: the browser's messages queued for the host, its heartbeats answered and
// timed, and the pending requests that the host polls.
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/HostText.h"
#include "core/QivaraServer.h"

namespace {

constexpr const char* kHeartbeatAck = "{\"type\":\"heartbeat_ack\"}";

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void QivaraServer::HandleOffscreenInput(const std::string& message) {
    if (IsHeartbeat(message)) {
        {
            std::lock_guard<std::mutex> lock(heartbeatMutex);
            lastHeartbeat = SteadyNowNs();
            heartbeatSeen.exchange(true);
        }
        webrtc.SendDataChannelMessage(kHeartbeatAck);
    }
    std::lock_guard<std::mutex> lock(inputQueueMutex);
    // A message delivered just as the mode ends is not left behind in the emptied queue.
    if (!offscreenActive.load()) return;
    if (const uint64_t dropped = pendingInput.Push(message)) droppedInputMessages += dropped;
}

int QivaraServer::GetPendingInput(char* buffer, int capacity) {
    if (buffer == nullptr || capacity < 2) return 0;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(inputQueueMutex);
        if (!pendingInput.Pop(message)) return 0;
    }
    // The host reads one message per call: the rest of a longer one is let go.
    return host_text::CopyCut(message, buffer, capacity);
}

int QivaraServer::GetActiveOffscreenWindowType(char* buffer, int capacity) {
    std::lock_guard<std::mutex> lock(offscreenTypeMutex);
    if (buffer == nullptr || capacity <= 0 || activeOffscreenWindowType.empty()) return 0;
    return host_text::CopyCut(activeOffscreenWindowType, buffer, capacity);
}

float QivaraServer::HeartbeatAgeLocked() const {
    return static_cast<float>(SteadyNowNs() - lastHeartbeat) / 1000000000.0f;
}

float QivaraServer::GetSecondsSinceLastHeartbeat() {
    if (!heartbeatSeen.load()) return -1.0f;
    std::lock_guard<std::mutex> lock(heartbeatMutex);
    return HeartbeatAgeLocked();
}

// ---- Pending requests ----

void QivaraServer::PendingStreamRequest::Post(int newFps, int newWidth, int newHeight, float newDpr,
                                              std::string newText) {
    std::lock_guard<std::mutex> lock(requestMutex);
    fps = newFps;
    width = newWidth;
    height = newHeight;
    dpr = newDpr;
    text = std::move(newText);
    // Under the lock, so that the host never takes a request half written, nor one twice.
    pending.exchange(true);
}

bool QivaraServer::PendingStreamRequest::Take(char* textOut, int capacity, int* fpsOut, int* widthOut,
                                              int* heightOut, float* dprOut) {
    if (!pending.load()) return false;
    std::lock_guard<std::mutex> lock(requestMutex);
    if (!pending.load()) return false;
    if (fpsOut != nullptr) *fpsOut = fps;
    if (widthOut != nullptr) *widthOut = width;
    if (heightOut != nullptr) *heightOut = height;
    if (dprOut != nullptr) *dprOut = dpr;
    if (textOut != nullptr && capacity > 0) host_text::CopyCut(text, textOut, capacity);
    pending.exchange(false);
    return true;
}

bool QivaraServer::PendingResize::Take(int* widthOut, int* heightOut, float* dprOut) {
    if (!pending.load()) return false;
    std::lock_guard<std::mutex> lock(requestMutex);
    if (!pending.load()) return false;
    if (widthOut != nullptr) *widthOut = width;
    if (heightOut != nullptr) *heightOut = height;
    if (dprOut != nullptr) *dprOut = dpr;
    pending.exchange(false);
    return true;
}
