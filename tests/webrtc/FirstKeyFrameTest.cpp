// The browser's first video frame is a key frame on every connection, with the real
// encoders driven as the streaming core drives them: what reaches the peer is read as a
// bitstream, not taken from the encoder's flag, and the sends race the offers that tear the
// session down and build it again (which the sanitizer builds watch).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Desktop.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"
#include "tests/webrtc/AnsweredSession.h"
#include "tests/webrtc/CorePump.h"
#include "tests/webrtc/RtpPayload.h"
#include "webrtc/WebRtcSession.h"

namespace {

using namespace std::chrono_literals;

// Whether a video packet starts a key frame: VP8 with the inverse key-frame bit clear
// (RFC 6386 section 9.1), or H.264 beginning with a parameter set or an IDR slice, alone,
// aggregated or fragmented (RFC 6184 section 5).
bool StartsKeyFrame(const rtc::binary& packet, bool vp8) {
    const std::byte* payload = nullptr;
    size_t size = 0;
    if (!sessiontest::RtpPayload(packet, payload, size) || size < 2) return false;
    const auto at = [&](size_t i) { return std::to_integer<unsigned>(payload[i]); };
    if (vp8) return (at(0) & 0x10) && !(at(0) & 0x80) && (at(1) & 0x01) == 0;
    unsigned type = at(0) & 0x1F;
    if (type == 24 && size >= 4) type = at(3) & 0x1F;  // STAP-A: the first aggregated unit
    else if (type == 28) type = at(1) & 0x1F;          // FU-A: the fragmented unit
    return type == 7 || type == 8 || type == 5;
}

class FirstKeyFrame : public testing::TestWithParam<bool> {};

// Many connections in a row while the pump keeps encoding: the first video frame that
// reaches the browser on each is a key frame. The video track opens (and asks for a key
// frame) a moment before the session turns active, and the pump's encodes in between
// must not use that request up.
TEST_P(FirstKeyFrame, OnEveryConnection) {
    REQUIRE_PRIVATE_NETWORK();
    const bool vp8 = GetParam();
    desktop::Reset();
    // The peers outlive every connection to them (each new offer closes the last one), and
    // the session outlives the pump.
    std::vector<std::unique_ptr<rtctest::AnsweringPeer>> peers;
    WebRtcSession session;
    session.videoCodec = vp8 ? 1 : 0;
    session.audioEnabled = false;
    sessiontest::CorePump::Options options;
    options.vp8 = vp8;
    auto pump = std::make_unique<sessiontest::CorePump>(session, options);
    constexpr int kConnections = 50;
    int keyFirst = 0;
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        peers.push_back(std::make_unique<rtctest::AnsweringPeer>(rtctest::AnsweringPeer::Options{}));
        auto& peer = *peers.back();
        ASSERT_TRUE(sessiontest::ConnectToPeer(session, peer, 10s));
        std::vector<rtc::binary> rtp;
        ASSERT_TRUE(testwait::Until(5s, [&] { return !(rtp = peer.receivedRtp()).empty(); })) << "no video";
        if (StartsKeyFrame(rtp.front(), vp8)) {
            ++keyFirst;
        } else {
            std::string head;
            for (size_t b = 0; b < rtp.front().size() && b < 24; ++b) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x ", std::to_integer<unsigned>(rtp.front()[b]));
                head += hex;
            }
            ADD_FAILURE() << "the first frame sent was not a key frame: " << head << "(" << rtp.size() << " packets)";
        }
    }
    EXPECT_EQ(keyFirst, kConnections);
    pump.reset();
    session.Close();
}

INSTANTIATE_TEST_SUITE_P(Codecs, FirstKeyFrame, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Vp8" : "H264"; });

}  // namespace
