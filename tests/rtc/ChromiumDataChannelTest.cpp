#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "tests/rtc/BrowserPeer.h"
#include "tests/rtc/CpuLoad.h"
#include "tests/rtc/DataChannelSupport.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/PrivateNetwork.h"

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

    ASSERT_TRUE(our.inputEvents->wait(testbrowser::kLaunchWait, [&] { return our.inputEvents->opened == 1; }))
        << our.pc.state();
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

constexpr int kChannels = 16;  // as the page's count

// Our connection with kChannels channels of our own, recording the channels the page opens.
struct ManyChannels {
    rtc::PeerConnection pc;
    std::vector<std::shared_ptr<rtc::DataChannel>> ours;
    std::vector<std::shared_ptr<rtctest::ChannelEvents>> ourEvents;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<rtctest::ChannelEvents>> theirs;  // by label, under mutex
    std::vector<rtc::Candidate> candidates;                              // under mutex

    ManyChannels() {
        pc.onLocalCandidate([this](rtc::Candidate c) {
            std::lock_guard lock(mutex);
            candidates.push_back(std::move(c));
        });
        for (int i = 0; i < kChannels; ++i) {
            ours.push_back(pc.createDataChannel("s" + std::to_string(i)));
            ourEvents.push_back(std::make_shared<rtctest::ChannelEvents>());
            rtctest::ChannelEvents::Attach(ourEvents.back(), *ours.back());
            // Written to the moment it opens; the page echoes every message.
            ours.back()->onOpen([channel = std::weak_ptr<rtc::DataChannel>(ours.back())] {
                if (auto open = channel.lock())
                    for (int m = 0; m < kChannels; ++m) open->send(open->label() + ":" + std::to_string(m));
            });
        }
        pc.onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
            auto events = std::make_shared<rtctest::ChannelEvents>();
            {
                std::lock_guard lock(mutex);
                theirs[channel->label()] = events;
            }
            rtctest::ChannelEvents::Attach(events, *channel);
        });
    }
    ~ManyChannels() { pc.close(); }
    std::vector<rtc::Candidate> Candidates() {
        std::lock_guard lock(mutex);
        return candidates;
    }
    std::shared_ptr<rtctest::ChannelEvents> Theirs(const std::string& label) {
        std::lock_guard lock(mutex);
        auto it = theirs.find(label);
        return it == theirs.end() ? nullptr : it->second;
    }
};

void ExpectWrittenAtOpen(rtctest::ChannelEvents& events, const std::string& label) {
    std::vector<rtc::message_variant> expected;
    for (int i = 0; i < kChannels; ++i) expected.emplace_back(label + ":" + std::to_string(i));
    SCOPED_TRACE(label);
    rtctest::ExpectMessages(events, expected);
}

// Many channels, ours and the page's, each written to the moment it opens (ours by us, and
// echoed by the page), while busy threads compete with the layer's: every message reaches
// its channel's handler exactly once and in order.
TEST(ChromiumInterop, ManyChannelsWrittenToTheMomentTheyOpen) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::CpuLoad load(2);
    ManyChannels our;
    our.pc.setLocalDescription(rtc::Description::Type::Offer);
    rtctest::BrowserPeer browser(our.pc, [&] { return our.Candidates(); }, "manychannels.html");
    for (int i = 0; i < kChannels; ++i) ExpectWrittenAtOpen(*our.ourEvents[i], "s" + std::to_string(i));
    browser.command("open");
    for (int i = 0; i < kChannels; ++i) {
        const std::string label = "p" + std::to_string(i);
        std::shared_ptr<rtctest::ChannelEvents> events;
        for (int wait = 0; wait < 300 && !(events = our.Theirs(label)); ++wait) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(events) << label << " never reached onDataChannel";
        ExpectWrittenAtOpen(*events, label);
    }
    const std::string report =
        browser.waitStats(5s, [](const std::string& s) { return JsonNumber(s, "oursOpen") == kChannels; });
    EXPECT_EQ(JsonNumber(report, "theirsOpen"), kChannels) << report;
    EXPECT_EQ(JsonNumber(report, "errors"), 0) << report;
}

}  // namespace
