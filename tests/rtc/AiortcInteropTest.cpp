#include <chrono>
#include <string>
#include <thread>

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
    ASSERT_TRUE(peer.readLine(line, 60s)) << "no answer from aiortc";
    std::string sdp = rtctest::JsonStringValue(line, "sdp");
    ASSERT_FALSE(sdp.empty()) << line;
    sender.pc.setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));

    ASSERT_TRUE(sender.waitState(State::Connected, 15s)) << "state " << sender.pc.state();
    EXPECT_TRUE(sender.video->isOpen());
    EXPECT_TRUE(sender.audio->isOpen());
    // Media flows until aiortc has decoded enough of both kinds, however long that takes on
    // a busy machine.
    sender.start();
    const auto decodedEnough = [](const std::string& report) {
        return JsonNumber(report, "videoFrames") > 30 && JsonNumber(report, "audioFrames") > 50;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
        std::this_thread::sleep_for(250ms);  // polling pace
        ASSERT_TRUE(peer.writeLine("report"));
        ASSERT_TRUE(peer.readLine(line, 15s)) << "no report from aiortc";
    } while (!decodedEnough(line) && std::chrono::steady_clock::now() < deadline);
    sender.stop();

    peer.closeInput();
    ASSERT_TRUE(peer.readLine(line, 15s)) << "no results from aiortc";
    SCOPED_TRACE(line);
    EXPECT_TRUE(decodedEnough(line));
    EXPECT_LE(JsonNumber(line, "videoFrames"), sender.videoFramesSent()) << "more decoded than sent";
    EXPECT_EQ(JsonNumber(line, "videoWidth"), rtctest::MediaSender::kWidth);
    EXPECT_EQ(JsonNumber(line, "videoHeight"), rtctest::MediaSender::kHeight);
    EXPECT_EQ(JsonNumber(line, "audioSampleRate"), 48000);
    EXPECT_GT(JsonNumber(line, "audioPeak"), 3000) << "decoded audio is silent";
    sender.pc.close();
    EXPECT_GE(peer.wait(10s), 0);
}

}  // namespace
