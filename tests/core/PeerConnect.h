#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "rtc/Description.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Wait.h"

namespace coretest {

// Connects the in-process peer to the core listening on `port` as the page does, through the
// signaling routes: the offer, the answer, then the "input" channel that the core opens (its
// stream goes to `stream`). Returns once the session is active and `ready`, when given, holds.
inline void ConnectPeer(int port, QivaraServer& core, rtctest::AnsweringPeer& peer, uint16_t& stream,
                        const std::function<bool()>& ready = {}) {
    using namespace std::chrono_literals;
    testhttp::Connection signaling(port);
    testhttp::Response offer;
    ASSERT_TRUE(signaling.Exchange("POST", "/signaling/offer", offer, "{}"));
    const std::string sdp = rtctest::JsonStringValue(offer.body, "sdp");
    ASSERT_FALSE(sdp.empty()) << offer.body;
    const std::string answer = peer.answer(rtc::Description(sdp, rtc::Description::Type::Offer));
    testhttp::Response answered;
    ASSERT_TRUE(signaling.Exchange("POST", "/signaling/answer", answered,
                                   "{\"type\":\"answer\",\"sdp\":" + rtctest::JsonString(answer) + "}"));
    ASSERT_EQ(answered.body, "{\"status\":\"ok\"}");
    // The core opens "input": its DCEP open names the stream.
    ASSERT_TRUE(peer.waitData(10s, [&](const std::vector<rtctest::AnsweringPeer::DataEvent>& events) {
        for (const auto& e : events)
            if (e.type == rtc::Message::Control) {
                stream = static_cast<uint16_t>(e.stream);
                return true;
            }
        return false;
    }));
    ASSERT_TRUE(testwait::Until(10s, [&] { return core.webrtc.IsActive() && (!ready || ready()); }));
}

}  // namespace coretest
