#include <gtest/gtest.h>

#include "tests/rtc/BrowserPeer.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using State = rtc::PeerConnection::State;

// Counts the generic NACKs (RTCP PT 205, FMT 1; RFC 4585 section 6.2.1) that reach
// the end of the video chain, past the NACK responder.
struct NackCounter : rtc::MediaHandler {
    std::atomic<int> nacks{0};
    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& m : messages) {
            // A compound packet: walk its parts.
            size_t at = 0;
            while (at + 4 <= m->size()) {
                int fmt = std::to_integer<int>((*m)[at]) & 0x1f;
                int type = std::to_integer<int>((*m)[at + 1]);
                size_t words = (std::to_integer<size_t>((*m)[at + 2]) << 8) | std::to_integer<size_t>((*m)[at + 3]);
                if (type == 205 && fmt == 1) ++nacks;
                at += 4 * (words + 1);
            }
        }
    }
};

// Chromium answers our offer: H.264 decoded at the sent size, audio received, and our
// sender reports understood (remote-outbound-rtp entries).
TEST(ChromiumInterop, DecodesVideoReceivesAudioAndReadsSenderReports) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::MediaSender sender;
    sender.pc.setLocalDescription(rtc::Description::Type::Offer);
    rtctest::BrowserPeer browser(sender.pc, [&] { return sender.localCandidates(); });
    ASSERT_TRUE(sender.waitState(State::Connected, testbrowser::kLaunchWait)) << "state " << sender.pc.state();
    sender.start();
    std::string stats = browser.waitStats(15s, [](const std::string& s) {
        return JsonNumber(s, "videoFramesDecoded") > 60 && JsonNumber(s, "audioSamples") > 48000 &&
               JsonNumber(s, "remoteOutbound") >= 2;
    });
    sender.stop();
    SCOPED_TRACE(stats);
    EXPECT_EQ(rtctest::JsonStringValue(stats, "codec"), "video/H264");
    EXPECT_EQ(rtctest::JsonStringValue(stats, "srtpCipher"), "SRTP_AEAD_AES_128_GCM");
    EXPECT_GT(JsonNumber(stats, "videoFramesDecoded"), 60);
    EXPECT_EQ(JsonNumber(stats, "videoWidth"), rtctest::MediaSender::kWidth);
    EXPECT_EQ(JsonNumber(stats, "videoHeight"), rtctest::MediaSender::kHeight);
    EXPECT_GT(JsonNumber(stats, "audioSamples"), 48000);
    EXPECT_GE(JsonNumber(stats, "remoteOutbound"), 2);
    std::printf("chromium: %s\n", stats.c_str());
}

// With 5% of UDP dropped in both directions, the browser asks for retransmissions, our
// responder answers from its buffer and decoding goes on.
TEST(ChromiumInterop, RecoversFromPacketLossWithNacks) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::MediaSender sender;
    auto counter = std::make_shared<NackCounter>();
    sender.video->getMediaHandler()->addToChain(counter);
    sender.pc.setLocalDescription(rtc::Description::Type::Offer);
    testnet::LossyNetwork loss(5);
    ASSERT_TRUE(loss.ok);
    rtctest::BrowserPeer browser(sender.pc, [&] { return sender.localCandidates(); });
    ASSERT_TRUE(sender.waitState(State::Connected, testbrowser::kLaunchWait)) << "state " << sender.pc.state();
    sender.start();
    std::string early = browser.waitStats(20s, [](const std::string& s) {
        return JsonNumber(s, "videoFramesDecoded") > 30;
    });
    std::string stats = browser.waitStats(20s, [&](const std::string& s) {
        return JsonNumber(s, "videoNacks") > 0 &&
               JsonNumber(s, "videoFramesDecoded") > JsonNumber(early, "videoFramesDecoded") + 90;
    });
    sender.stop();
    SCOPED_TRACE(stats);
    double received = JsonNumber(stats, "videoPacketsReceived");
    double lost = JsonNumber(stats, "videoPacketsLost");
    EXPECT_GT(JsonNumber(stats, "videoNacks"), 0);
    EXPECT_GT(counter->nacks, 0) << "no NACK reached our chain";
    EXPECT_GT(JsonNumber(stats, "videoFramesDecoded"), JsonNumber(early, "videoFramesDecoded") + 90);
    // Without retransmission about 5% would stay lost; resent packets count as received.
    EXPECT_GT(received, 200);
    EXPECT_LT(lost, 0.025 * (received + lost));
    std::printf("chromium with loss: %s (NACKs seen by us: %d)\n", stats.c_str(), counter->nacks.load());
}

}  // namespace
