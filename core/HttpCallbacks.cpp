// The core's side of the HTTP routes. Every member passes the gate: a member that runs on a
// worker which a stop let go finds the gate shut once the core is being released.
#include <string>
#include <utility>

#include "core/QivaraServer.h"

namespace {

constexpr const char* kShuttingDown = "{\"error\":\"server shutting down\"}";

}  // namespace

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

std::function<void(const std::string&)> QivaraServer::GatedInput(void (QivaraServer::*handler)(const std::string&)) {
    return [gate = gate, this, handler](const std::string& message) {
        CallGate::Pass pass(*gate);
        if (pass) (this->*handler)(message);
    };
}

HttpSignalingCallbacks QivaraServer::BuildCallbacks() {
    HttpSignalingCallbacks c;
    c.listWindows = GatedReader([this] { return BuildMergedWindowListJson(); });
    c.handleOffer = GatedWriter([this](const std::string& body) { return webrtc.HandleOffer(body); });
    c.handleAnswer = GatedWriter([this](const std::string& body) { return webrtc.HandleAnswer(body); });
    c.addIceCandidate = GatedWriter([this](const std::string& body) { return webrtc.AddIceCandidate(body); });
    c.getIceCandidates = GatedReader([this] { return webrtc.GetPendingIceCandidates(); });
    c.handleInput = GatedInput(&QivaraServer::HandleCaptureInput);
    return c;
}
