#include <gtest/gtest.h>

#include "tests/rtc/DataChannelSupport.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using rtctest::JsonStringValue;

// The event lines that the aiortc peer prints, kept as they come.
class PeerEvents {
public:
    explicit PeerEvents(testproc::ChildProcess& peer) : mPeer(peer) {}

    // Waits, bounded, until `count` lines hold the event for the label.
    bool wait(const std::string& event, const std::string& label, size_t count = 1,
              std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (matching(event, label).size() >= count) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::string line;
            if (left.count() <= 0 || !mPeer.readLine(line, left)) return false;
            mLines.push_back(line);
        }
    }
    std::vector<std::string> matching(const std::string& event, const std::string& label) const {
        std::vector<std::string> out;
        for (const auto& line : mLines)
            if (JsonStringValue(line, "event") == event && JsonStringValue(line, "label") == label) out.push_back(line);
        return out;
    }

private:
    testproc::ChildProcess& mPeer;
    std::vector<std::string> mLines;
};

// Data channels against aiortc as the answering peer: our "input" opens on both sides,
// every kind of message goes both ways unchanged and in order, a channel aiortc opens
// reaches us with no reference kept, and a close on either side is seen on the other.
TEST(AiortcInterop, DataChannelsBothWays) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::DataOffer our;
    our.pc.setLocalDescription(rtc::Description::Type::Offer);
    testproc::ChildProcess peer({"/usr/bin/python3", QVR_RTC_TEST_DIR "/aiortc_datachannel.py"});
    ASSERT_TRUE(peer.writeLine("{\"type\":\"offer\",\"sdp\":" +
                               rtctest::JsonString(std::string(*our.pc.localDescription())) + "}"));
    std::string line;
    ASSERT_TRUE(peer.readLine(line, 60s)) << "no answer from aiortc";
    std::string sdp = JsonStringValue(line, "sdp");
    ASSERT_FALSE(sdp.empty()) << line;
    our.pc.setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
    PeerEvents events(peer);

    ASSERT_TRUE(our.inputEvents->wait(15s, [&] { return our.inputEvents->opened == 1; })) << our.pc.state();
    EXPECT_EQ(our.pc.state(), rtc::PeerConnection::State::Connected);
    ASSERT_TRUE(events.wait("open", "input"));

    // aiortc announces a=max-message-size:65536; a larger message is refused here.
    ASSERT_EQ(our.input->maxMessageSize(), 65536u);
    try {
        our.input->send(rtc::binary(200 * 1024));
        ADD_FAILURE() << "a message over the peer's limit was taken";
    } catch (const rtc::Error& e) {
        EXPECT_NE(std::string(e.what()).find("65536"), std::string::npos) << e.what();
    }
    const auto sent = rtctest::InputMessages(65536);
    for (const auto& m : sent) our.input->send(m);
    ASSERT_TRUE(events.wait("message", "input", sent.size()));
    auto seen = events.matching("message", "input");
    for (size_t i = 0; i < sent.size(); ++i) {
        bool text = std::holds_alternative<std::string>(sent[i]);
        EXPECT_EQ(JsonStringValue(seen[i], "kind"), text ? "text" : "binary") << i;
        EXPECT_EQ(JsonNumber(seen[i], "size"), text ? std::get<std::string>(sent[i]).size()
                                                    : std::get<rtc::binary>(sent[i]).size())
            << i;
    }
    rtctest::ExpectMessages(*our.inputEvents, sent);

    // A channel aiortc opens, whose messages (200 KiB included) follow its OPEN at once.
    ASSERT_TRUE(peer.writeLine("{\"cmd\":\"open\",\"label\":\"browser\"}"));
    const auto expected = rtctest::PeerMessages();
    auto& theirs = *our.peerEvents;
    rtctest::ExpectMessages(theirs, expected);
    {
        std::lock_guard lock(theirs.mutex);
        EXPECT_EQ(theirs.labels, std::vector<std::string>{"browser"});
        EXPECT_EQ(theirs.opened, 1);
    }

    // Closing from their side, then from ours.
    ASSERT_TRUE(peer.writeLine("{\"cmd\":\"close\",\"label\":\"browser\"}"));
    EXPECT_TRUE(theirs.wait(15s, [&] { return theirs.closed == 1; }));
    our.input->close();
    EXPECT_TRUE(events.wait("close", "input"));

    our.pc.close();
    peer.closeInput();
    EXPECT_GE(peer.wait(15s), 0);
}

}  // namespace
