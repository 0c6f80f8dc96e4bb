// libsrtp2 shared with another user of the process (a host's own WebRTC stack), which may
// set it up before us and shut it down while we run: neither stops our connections, and
// we never shut it down under that user.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/Track.h"
#include "rtc/impl/Init.h"
#include "rtc/impl/PeerConnection.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/LayerStopped.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SrtpSender.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using rtc::impl::Init;

constexpr uint32_t kSsrc = 0x5EC0DE;

// Our offer with a video track, answered by the in-process peer: the DTLS-SRTP set-up of
// either side makes its libsrtp2 sessions, and the peer unprotects what arrives.
class MediaPair {
public:
    MediaPair() {
        rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
        video.addH264Codec(96);
        video.addSSRC(kSsrc, "video", "stream", "video");
        track = std::make_shared<rtc::Track>(pc->addTrack(video));
        track->setMediaHandler(std::make_shared<rtc::H264RtpPacketizer>(
            rtc::H264RtpPacketizer::Separator::LongStartSequence, config, 1200));
        track->onOpen([this] {
            std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        });
        pc->setLocalDescription(rtc::Description::Type::Offer);
        pc->setRemoteDescription(
            rtc::Description(peer.answer(*pc->localDescription()), rtc::Description::Type::Answer));
    }
    ~MediaPair() {
        track->close();
        pc->close();
    }

    // A frame sent now reaches the peer, unprotected there.
    bool Delivers() {
        {
            std::unique_lock lock(mutex);
            if (!opened.wait_for(lock, 10s, [&] { return open; })) return false;
        }
        const size_t before = peer.receivedRtp().size();
        config->timestamp += 3000;
        if (!track->send(rtc::binary{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65},
                                     std::byte{0x88}, std::byte{0x84}}))
            return false;
        return testwait::Until(5s, [&] { return peer.receivedRtp().size() > before; });
    }

private:
    std::shared_ptr<rtc::impl::PeerConnection> pc = std::make_shared<rtc::impl::PeerConnection>(rtc::Configuration{});
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video", 96, 90000);
    std::shared_ptr<rtc::Track> track;
    rtctest::AnsweringPeer peer{{"active", false, true, true, false}};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;  // under mutex
};

TEST(SrtpLibrary, SetUpByAnotherUserFirstIsUsedAndLeftUpForIt) {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(rtctest::LayerStopped()) << "another test kept a connection alive";
    srtp_shutdown();  // as in a process where no one has set it up yet
    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    testsrtp::Sender theirs;
    ASSERT_EQ(theirs.Create(), srtp_err_status_ok);
    {
        MediaPair pair;
        EXPECT_TRUE(pair.Delivers());
    }
    ASSERT_TRUE(rtctest::LayerStopped());
    EXPECT_EQ(theirs.Protect(), srtp_err_status_ok);
    testsrtp::Sender another;
    EXPECT_EQ(another.Create(), srtp_err_status_ok) << "libsrtp2 was shut down under its other user";
    EXPECT_EQ(another.Protect(), srtp_err_status_ok);
    srtp_shutdown();
}

TEST(SrtpLibrary, ShutDownByAnotherUserWhileWeRunIsSetUpAgain) {
    REQUIRE_PRIVATE_NETWORK();
    MediaPair before;
    ASSERT_TRUE(before.Delivers());
    // The other user starts and ends its own use; libsrtp2 was up already (ours).
    EXPECT_EQ(srtp_init(), srtp_err_status_bad_param);
    ASSERT_EQ(srtp_shutdown(), srtp_err_status_ok);
    EXPECT_TRUE(before.Delivers()) << "a connection made before the shutdown";
    MediaPair after;
    EXPECT_TRUE(after.Delivers()) << "a connection made after the shutdown";
}

}  // namespace
