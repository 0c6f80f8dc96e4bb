/*
 * Runs one offer/answer round with the in-process peer through the session's JSON replies, and
 * succeeds only if the answer is accepted and the session then turns active within the timeout.
 */
#include "tests/webrtc/AnsweredSession.h"

#include "json/JsonText.h"
#include "tests/support/Wait.h"

namespace sessiontest {

bool ConnectToPeer(WebRtcSession& session, rtctest::AnsweringPeer& peer, std::chrono::milliseconds timeout) {
    const std::string offer = WebRtcSession::ExtractString(session.HandleOffer(""), "sdp");
    if (offer.empty()) return false;
    const std::string answer = peer.answer(rtc::Description(offer, rtc::Description::Type::Offer));
    if (session.HandleAnswer("{\"sdp\":\"" + json::Escaped(answer) + "\"}") != "{\"status\":\"ok\"}")
        return false;
    return testwait::Until(timeout, [&] { return session.IsActive(); });
}

}  // namespace sessiontest
