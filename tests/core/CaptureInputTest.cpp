// Capture mode's input from a peer on the data channels: a click whose application is slow to
// come to the front holds back the input after it, and nothing else of the connection.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "platform/Desktop.h"
#include "tests/core/PeerConnect.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/media/RtpTestSupport.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"
#include "tests/webrtc/VideoProbe.h"

namespace {

using namespace std::chrono_literals;
using cg::EventType;

class CaptureInput : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::Reset();
        editor = desktop::CreateProcess("Zorvan");
        desktop::SetFrontmostProcess(desktop::CreateProcess("Other"));
        desktop::WindowSpec spec;
        spec.pid = editor;
        spec.title = "Scene";
        spec.bounds = cg::RectMake(100, 200, 800, 600);
        window = desktop::CreateWindow(spec);
    }
    void TearDown() override {
        desktop::HoldActivations(false);
        core.Stop();
        desktop::Reset();
    }

    // Bounded: true once the predicate holds.
    template <typename Predicate>
    static bool Eventually(Predicate holds) {
        return testwait::Until(5s, holds);
    }

    testlog::LogRecorder logs;
    QivaraServer core;
    rtctest::AnsweringPeer peer{[] {
        rtctest::AnsweringPeer::Options options;
        options.echoData = false;
        return options;
    }()};
    int32_t editor = 0;
    cg::WindowID window = 0;
    uint16_t input = 0;
};

// While a click waits for the editor to come to the front, the connection goes on: a channel
// that the browser opens is announced and a packet it lost is sent again. The input sent after
// the click, on "input" and on the browser's own channel, waits behind it and is posted after
// it, in the order it was sent.
TEST_F(CaptureInput, ASlowActivationHoldsBackOnlyTheInputAfterIt) {
    REQUIRE_PRIVATE_NETWORK();
    const int port = core.Start(0);
    ASSERT_GT(port, 0);
    std::atomic_load(&core.inputInjector)->SetTargetWindow(window);
    ASSERT_NO_FATAL_FAILURE(coretest::ConnectPeer(port, core, peer, input));

    // A packet lost on the way, for the peer to ask for while the click waits.
    sessiontest::VideoProbe video(core.webrtc, peer);
    ASSERT_TRUE(video.Start());
    uint16_t lost = 0;
    ASSERT_TRUE(video.LosePacket(lost));

    desktop::HoldActivations(true);
    peer.sendText(input, R"({"type":"mousedown","x":10,"y":20,"button":0})");
    ASSERT_TRUE(Eventually([] { return desktop::WaitingActivations() == 1; }))
        << "the click never asked for the editor";
    peer.sendText(input, R"({"type":"mousemove","x":11,"y":21})");
    peer.sendText(input, R"({"type":"mouseup","x":11,"y":21,"button":0})");
    peer.sendText(input, R"({"type":"keydown","keyCode":12})");
    // The peer is the DTLS client here: its own channels take even streams.
    constexpr uint16_t kOwnStream = 2;
    peer.openChannel(kOwnStream, "other");
    peer.sendText(kOwnStream, R"({"type":"keyup","keyCode":12})");

    // Well short of the hold's own limit, so that only a connection that goes on passes.
    EXPECT_TRUE(logs.WaitFor("[QVR-WebRTC] Incoming DataChannel from browser: other\n", 5s))
        << "the click's wait held back the channel's arrival";
    const size_t received = peer.receivedRtp().size();
    ASSERT_TRUE(peer.sendRtcp(rtptest::Nack(1, video.Ssrc(), {{lost, 0}})));
    EXPECT_TRUE(Eventually([&] { return peer.receivedRtp().size() > received; })) << "the NACK was not answered";
    EXPECT_TRUE(desktop::PostedEvents().empty()) << "input overtook the click";

    desktop::HoldActivations(false);
    ASSERT_TRUE(desktop::WaitForPostedEvents(5, 10s));
    const auto events = desktop::PostedEvents();
    ASSERT_EQ(events.size(), 5u);
    struct Expected {
        EventType type;
        double x, y;
        int32_t targetPid;
        cg::KeyCode key;
    };
    const Expected expected[] = {
        {EventType::LeftMouseDown, 110, 220, 0, 0}, {EventType::MouseMoved, 111, 221, editor, 0},
        {EventType::LeftMouseUp, 111, 221, 0, 0},   {EventType::KeyDown, 0, 0, editor, 12},
        {EventType::KeyUp, 0, 0, editor, 12},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(events[i].type, expected[i].type);
        EXPECT_EQ(events[i].targetPid, expected[i].targetPid);
        if (expected[i].key != 0) {
            EXPECT_EQ(events[i].keyCode, expected[i].key);
        } else {
            EXPECT_EQ(events[i].location.x, expected[i].x);
            EXPECT_EQ(events[i].location.y, expected[i].y);
        }
    }
}

}  // namespace
