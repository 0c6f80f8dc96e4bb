#include <gtest/gtest.h>

#include "tests/rtc/InteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using State = rtc::PeerConnection::State;

// Our offer with H.264 and Opus against aiortc as the answering peer: it connects,
// and aiortc decodes video at the sent size and audio with signal in it.
TEST(AiortcInterop, DecodesH264VideoAndOpusAudio) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::MediaSender sender;
    sender.pc.setLocalDescription(rtc::Description::Type::Offer);
    auto offer = sender.pc.localDescription();
    ASSERT_TRUE(offer);

    testproc::ChildProcess peer({"/usr/bin/python3", QVR_RTC_TEST_DIR "/aiortc_answerer.py"});
    ASSERT_TRUE(peer.writeLine("{\"type\":\"offer\",\"sdp\":" + rtctest::JsonString(std::string(*offer)) + "}"));
    std::string line;
    ASSERT_TRUE(peer.readLine(line, 20s)) << "no answer from aiortc";
    std::string sdp = rtctest::JsonStringValue(line, "sdp");
    ASSERT_FALSE(sdp.empty()) << line;
    sender.pc.setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));

    ASSERT_TRUE(sender.waitState(State::Connected, 15s)) << "state " << sender.pc.state();
    EXPECT_TRUE(sender.video->isOpen());
    EXPECT_TRUE(sender.audio->isOpen());
    sender.start();
    std::this_thread::sleep_for(3s);
    sender.stop();
    EXPECT_GT(sender.videoFramesSent(), 50);
    EXPECT_GT(sender.audioFramesSent(), 100);

    peer.closeInput();
    ASSERT_TRUE(peer.readLine(line, 15s)) << "no results from aiortc";
    SCOPED_TRACE(line);
    EXPECT_GT(JsonNumber(line, "videoFrames"), 30);
    EXPECT_EQ(JsonNumber(line, "videoWidth"), rtctest::MediaSender::kWidth);
    EXPECT_EQ(JsonNumber(line, "videoHeight"), rtctest::MediaSender::kHeight);
    EXPECT_GT(JsonNumber(line, "audioFrames"), 50);
    EXPECT_EQ(JsonNumber(line, "audioSampleRate"), 48000);
    EXPECT_GT(JsonNumber(line, "audioPeak"), 3000) << "decoded audio is silent";
    sender.pc.close();
    EXPECT_GE(peer.wait(10s), 0);
}

}  // namespace
