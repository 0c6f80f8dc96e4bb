// The core's side of the HTTP routes: the 19 members, and the stream members' replies.
// Every member passes the gate: a member that runs on a worker which a stop let go finds
// the gate shut once the core is being released. Stream members also carry the server
// start that built them: once that server is stopping or gone they start nothing.
#include <cstdio>
#include <string>
#include <utility>

#include "core/StreamTurn.h"
#include "json/JsonText.h"

namespace {

// The reply of any gated route whose gate is shut, and of stream routes whose epoch is no longer
// admitted.
constexpr const char* kShuttingDown = "{\"error\":\"server shutting down\"}";
// The window type used when a startOffscreenStream body names none.
constexpr const char* kDefaultWindowType = "ZorvanEditor.GameView";
// The window type recorded for composite streams.
constexpr const char* kCompositeWindowType = "__composite__";

// The end that the stream replies share: fps, width and height, and the closing brace.
void AppendStreamSize(std::string& out, const char* fpsLead, int fps, int width, int height) {
    json::AppendInt(out, fpsLead, fps);
    json::AppendInt(out, ",\"width\":", width);
    json::AppendInt(out, ",\"height\":", height);
    out += '}';
}

}  // namespace

// The lambda carries its own copy of the gate member, so each call checks the gate before the body
// can reach the core through this.
HttpSignalingCallbacks::Reader QivaraServer::GatedReader(std::function<std::string()> body) {
    return [gate = gate, body = std::move(body)]() -> std::string {
        CallGate::Pass pass(*gate);
        return pass ? body() : kShuttingDown;
    };
}

HttpSignalingCallbacks::Writer QivaraServer::GatedWriter(std::function<std::string(const std::string&)> body) {
    return [gate = gate, body = std::move(body)](const std::string& request) -> std::string {
        CallGate::Pass pass(*gate);
        return pass ? body(request) : kShuttingDown;
    };
}

// Input has no reply; with the gate shut the message is dropped silently.
std::function<void(const std::string&)> QivaraServer::GatedInput(void (QivaraServer::*handler)(const std::string&)) {
    return [gate = gate, this, handler](const std::string& message) {
        CallGate::Pass pass(*gate);
        if (pass) (this->*handler)(message);
    };
}

// The epoch is read once, so every stream route built by this call carries the same server start;
// routes that capture no epoch (listing, status, WebRTC, ICE, codec, audio, resize) never check
// it.
HttpSignalingCallbacks QivaraServer::BuildCallbacks() {
    const uint64_t epoch = routeEpoch.load();
    HttpSignalingCallbacks c;
    c.listWindows = GatedReader([this] { return BuildMergedWindowListJson(); });
    c.startStream = GatedWriter([this, epoch](const std::string& body) { return StartStream(body, epoch); });
    c.stopStream = GatedReader([this, epoch] { return StopStream(epoch); });
    c.getStatus = GatedReader([this] { return GetStreamStatusInternal(); });
    c.handleOffer = GatedWriter([this](const std::string& body) { return webrtc.HandleOffer(body); });
    c.handleAnswer = GatedWriter([this](const std::string& body) { return webrtc.HandleAnswer(body); });
    c.addIceCandidate = GatedWriter([this](const std::string& body) { return webrtc.AddIceCandidate(body); });
    c.getIceCandidates = GatedReader([this] { return webrtc.GetPendingIceCandidates(); });
    c.handleInput = GatedInput(&QivaraServer::HandleCaptureInput);
    c.getEncoderDebug = GatedReader([this] { return GetEncoderDebug(); });
    c.setAudio = GatedWriter([this](const std::string& body) { return SetAudio(body); });
    c.setIceServers = GatedWriter([this](const std::string& body) { return SetIceServers(body); });
    c.getIceServers = GatedReader([this] { return GetIceServers(); });
    c.setCodec = GatedWriter([this](const std::string& body) { return SetCodec(body); });
    c.getCodec = GatedReader([this] { return GetCodec(); });
    c.startOffscreenStream =
        GatedWriter([this, epoch](const std::string& body) { return StartOffscreenStream(body, epoch); });
    c.startCompositeStream = GatedWriter(
        [this, epoch](const std::string& body) { return HandleCompositeRequest(body, "startCompositeStream", epoch); });
    c.updateCompositeStream = GatedWriter(
        [this, epoch](const std::string& body) { return HandleCompositeRequest(body, "updateCompositeStream", epoch); });
    c.resizeStream = GatedWriter([this](const std::string& body) { return ResizeStream(body); });
    return c;
}

// ---- Stream members ----

std::string QivaraServer::StartStream(const std::string& body, uint64_t epoch) {
    // Missing keys take defaults of 30 fps at 1280x720; windowId has no usable default, so 0 is
    // refused before any turn is taken.
    const int windowId = ExtractInt(body, "windowId", 0);
    const int fps = ExtractInt(body, "fps", 30);
    const int width = ExtractInt(body, "width", 1280);
    const int height = ExtractInt(body, "height", 720);
    if (windowId == 0) return "{\"error\":\"windowId is required\"}";
    bool started = false;
    {
        // The turn is scoped to this block, so it is released before the reply is built.
        StreamTurn turn(*this);
        // A turn from a stale epoch starts nothing.
        if (!turn.Admits(epoch)) return kShuttingDown;
        started = StartCaptureHeld(turn, static_cast<uint32_t>(windowId), fps, width, height);
    }
    if (!started) return "{\"error\":\"failed to start capture\"}";
    // The reply echoes the requested values, defaults included.
    std::string out;
    json::AppendInt(out, "{\"status\":\"capturing\",\"windowId\":", windowId);
    AppendStreamSize(out, ",\"fps\":", fps, width, height);
    return out;
}

std::string QivaraServer::StopStream(uint64_t epoch) {
    // Stopping takes a turn too, so a route from an older server start cannot stop a capture
    // started under a later one.
    StreamTurn turn(*this);
    if (!turn.Admits(epoch)) return kShuttingDown;
    StopCaptureHeld(turn);
    return "{\"status\":\"stopped\"}";
}

std::string QivaraServer::StartOffscreenStream(const std::string& body, uint64_t epoch) {
    const int fps = ExtractInt(body, "fps", 30);
    // Zero width, height and dpr are passed on as they are; nothing checks them here.
    const int width = ExtractInt(body, "width", 0);
    const int height = ExtractInt(body, "height", 0);
    const float dpr = ExtractFloat(body, "dpr", 0);
    std::string windowType = ExtractString(body, "windowType");
    if (windowType.empty()) windowType = kDefaultWindowType;
    // Before the turn: the host's log callback may call back into the core.
    Log(0, "[QVR-C++] startOffscreenStream: windowType=%s fps=%d w=%d h=%d dpr=%.2f", windowType.c_str(), fps, width,
        height, static_cast<double>(dpr));
    // False means the turn refused this epoch.
    if (!OpenOffscreenRequest(epoch, offscreenRequest, {fps, width, height, dpr, windowType}, windowType))
        return kShuttingDown;
    std::string out;
    json::AppendString(out, "{\"status\":\"offscreen\",\"windowType\":", windowType);
    AppendStreamSize(out, ",\"fps\":", fps, width, height);
    return out;
}

// Start and update share this path, differing only in the log label; the whole body is posted as
// the request text, so the host receives the layout as sent.
std::string QivaraServer::HandleCompositeRequest(const std::string& body, const char* label, uint64_t epoch) {
    const int fps = ExtractInt(body, "fps", 30);
    const int width = ExtractInt(body, "width", 0);
    const int height = ExtractInt(body, "height", 0);
    const float dpr = ExtractFloat(body, "dpr", 0);
    Log(0, "[QVR-C++] %s: fps=%d w=%d h=%d dpr=%.2f bytes=%zu", label, fps, width, height, static_cast<double>(dpr),
        body.size());
    // An update restarts the stream as well: counters, statistics, heartbeat, encoder set-up.
    if (!OpenOffscreenRequest(epoch, compositeRequest, {fps, width, height, dpr, body}, kCompositeWindowType))
        return kShuttingDown;
    std::string out;
    AppendStreamSize(out, "{\"status\":\"composite\",\"fps\":", fps, width, height);
    return out;
}

// Within one turn: the mode goes on, the request is posted, then the active window type is
// recorded under its own lock.
bool QivaraServer::OpenOffscreenRequest(uint64_t epoch, PendingStreamRequest& slot, const OffscreenAsk& ask,
                                        const std::string& windowType) {
    StreamTurn turn(*this);
    if (!turn.Admits(epoch)) return false;
    // The mode is on before the request is pending: a host that sees the request sees the mode.
    StartOffscreenHeld(turn, ask.fps, ask.width, ask.height);
    slot.Post(ask.fps, ask.width, ask.height, ask.dpr, ask.text);
    std::lock_guard<std::mutex> lock(offscreenTypeMutex);
    activeOffscreenWindowType = windowType;
    return true;
}

// Takes no turn and checks no epoch; it only fills the resize slot.
std::string QivaraServer::ResizeStream(const std::string& body) {
    const int width = ExtractInt(body, "width", 0);
    const int height = ExtractInt(body, "height", 0);
    const float dpr = ExtractFloat(body, "dpr", 0);
    // Both sides must be positive; dpr is not checked.
    if (width <= 0 || height <= 0) return "{\"error\":\"width and height must be > 0\"}";
    {
        std::lock_guard<std::mutex> lock(resizeRequest.requestMutex);
        resizeRequest.width = width;
        resizeRequest.height = height;
        resizeRequest.dpr = dpr;
        // The three values are written before pending is raised, all under the slot's lock.
        resizeRequest.pending.exchange(true);
        // Sets the force-keyframe count to 3, replacing whatever count was left.
        forceKeyframeCount.exchange(3);
    }
    std::string out;
    json::AppendInt(out, "{\"status\":\"ok\",\"width\":", width);
    json::AppendInt(out, ",\"height\":", height);
    out += '}';
    return out;
}
