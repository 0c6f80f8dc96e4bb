#pragma once

#include <chrono>

#include "tests/rtc/AnsweringPeer.h"
#include "webrtc/WebRtcSession.h"

namespace sessiontest {

// Connects the session to the in-process answering peer through the session's own JSON
// replies, as the browser page does: the offer, then the peer's answer. True once the
// session is active, within the timeout.
bool ConnectToPeer(WebRtcSession& session, rtctest::AnsweringPeer& peer, std::chrono::milliseconds timeout);

}  // namespace sessiontest
