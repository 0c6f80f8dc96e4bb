#include "tests/webrtc/AnsweredSession.h"

#include <thread>

#include "json/JsonText.h"

namespace sessiontest {

bool ConnectToPeer(WebRtcSession& session, rtctest::AnsweringPeer& peer, std::chrono::milliseconds timeout) {
    const std::string offer = WebRtcSession::ExtractString(session.HandleOffer(""), "sdp");
    if (offer.empty()) return false;
    const std::string answer = peer.answer(rtc::Description(offer, rtc::Description::Type::Offer));
    if (session.HandleAnswer("{\"sdp\":\"" + json::Escaped(answer) + "\"}") != "{\"status\":\"ok\"}")
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!session.IsActive()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace sessiontest
