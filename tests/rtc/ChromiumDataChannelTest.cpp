#include <gtest/gtest.h>

#include "tests/rtc/BrowserPeer.h"
#include "tests/rtc/DataChannelSupport.h"
#include "tests/rtc/Netns.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using rtctest::JsonStringValue;

std::string Described(const std::vector<rtc::message_variant>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += ",";
        bool text = std::holds_alternative<std::string>(m);
        out += (text ? "text:" : "binary:") +
               std::to_string(text ? std::get<std::string>(m).size() : std::get<rtc::binary>(m).size());
    }
    return out;
}

// Data channels against headless Chromium as the answering peer: our "input" opens on
// both sides, every kind of message (200 KiB included) goes both ways unchanged and in
// order, a channel the page opens reaches us with no reference kept, and a close on
// either side is seen on the other.
TEST(ChromiumInterop, DataChannelsBothWays) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::DataOffer our;
    our.pc.setLocalDescription(rtc::Description::Type::Offer);
    rtctest::BrowserPeer browser(our.pc, [&] { return our.localCandidates(); }, "datachannel.html");

    ASSERT_TRUE(our.inputEvents->wait(20s, [&] { return our.inputEvents->opened == 1; })) << our.pc.state();
    EXPECT_EQ(our.pc.state(), rtc::PeerConnection::State::Connected);
    std::string report = browser.waitStats(10s, [](const std::string& s) { return JsonNumber(s, "inputOpen") == 1; });
    ASSERT_EQ(JsonNumber(report, "inputOpen"), 1) << report;

    ASSERT_EQ(our.input->maxMessageSize(), 262144u);
    const auto sent = rtctest::InputMessages(200 * 1024);
    for (const auto& m : sent) our.input->send(m);
    report = browser.waitStats(15s, [&](const std::string& s) {
        return JsonStringValue(s, "inputMessages") == Described(sent);
    });
    EXPECT_EQ(JsonStringValue(report, "inputMessages"), Described(sent)) << report;
    rtctest::ExpectMessages(*our.inputEvents, sent);

    browser.command("open");
    const auto expected = rtctest::PeerMessages();
    auto& theirs = *our.peerEvents;
    rtctest::ExpectMessages(theirs, expected);
    {
        std::lock_guard lock(theirs.mutex);
        EXPECT_EQ(theirs.labels, std::vector<std::string>{"browser"});
        EXPECT_EQ(theirs.opened, 1);
    }

    browser.command("close");
    EXPECT_TRUE(theirs.wait(15s, [&] { return theirs.closed == 1; }));
    our.input->close();
    report = browser.waitStats(15s, [](const std::string& s) { return JsonNumber(s, "inputClosed") == 1; });
    EXPECT_EQ(JsonNumber(report, "inputClosed"), 1) << report;
    EXPECT_EQ(JsonNumber(report, "browserClosed"), 1) << report;
    std::printf("chromium data channels: %s\n", report.c_str());
}

}  // namespace
