// The test peer itself: a test may destroy it at any moment, also while packets arrive,
// since its transports' handlers can outlive it (the DTLS stop is asynchronous).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/PeerConnection.h"
#include "rtc/Track.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/LayerStopped.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Eventually(std::chrono::milliseconds timeout, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(AnsweringPeer, MayBeDestroyedWhilePacketsArrive) {
    REQUIRE_PRIVATE_NETWORK();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        rtc::PeerConnection pc;
        rtc::Description::Video media("cam", rtc::Description::Direction::SendOnly);
        media.addVP8Codec(100);
        media.addSSRC(4242, "pattern", "desk", "pattern");
        auto track = pc.addTrack(media);
        auto open = std::make_shared<std::atomic<bool>>(false);
        track->onOpen([open] { *open = true; });
        pc.setLocalDescription();
        auto peer = std::make_unique<rtctest::AnsweringPeer>(rtctest::AnsweringPeer::Options{});
        pc.setRemoteDescription(rtc::Description(peer->answer(*pc.localDescription()), rtc::Description::Type::Answer));
        ASSERT_TRUE(Eventually(10s, [&] { return open->load(); }));

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            rtc::binary rtp(12 + 200, std::byte{0x5a});
            rtp[0] = std::byte{0x80};
            rtp[1] = std::byte{100};
            rtp[10] = std::byte{0x10};
            rtp[11] = std::byte{0x92};  // SSRC 4242
            for (uint16_t seq = 0; !stop; ++seq) {
                rtp[2] = static_cast<std::byte>(seq >> 8);
                rtp[3] = static_cast<std::byte>(seq);
                try {
                    track->send(rtp);
                } catch (const std::exception&) {
                }
                ++sent;
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_TRUE(Eventually(5s, [&] { return !peer->receivedRtp().empty(); }));
        peer.reset();
        // Packets keep coming at the gone peer's port.
        const int atReset = sent;
        EXPECT_TRUE(Eventually(10s, [&] { return sent >= atReset + 200; }));
        stop = true;
        sender.join();
        pc.close();
    }
    // Whatever the peer's handlers still had to do is done once the layer's threads are joined.
    EXPECT_TRUE(rtctest::LayerStopped());
}

}  // namespace
