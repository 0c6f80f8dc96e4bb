/*
 * Stresses data channel setup. Several connections, each a PeerConnection paired with an
 * in-process AnsweringPeer, open channels from both sides at once and write to each channel the
 * moment it opens, while CpuLoad keeps the cores busy. Each Connection's run() does the
 * offer/answer exchange and then polls the peer. Once SCTP is up, it opens the peer's channels and
 * sends their texts right behind each OPEN. For each OPEN of ours it sees, it replies on that
 * stream with that channel's texts. Logs attached to every channel on our side collect what the
 * handlers receive, and ExpectTexts checks them after run() returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"
#include "rtc/impl/Dcep.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/CpuLoad.h"
#include "tests/rtc/DataChannelSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtc::Message;
using ChannelLog = rtctest::ChannelEvents;

// Text(2, 5) is "c2m5": channel and index together make every message distinct, so a duplicate or
// a reordering shows as a mismatch at some position.
std::string Text(int channel, int index) { return "c" + std::to_string(channel) + "m" + std::to_string(index); }

constexpr int kOurChannels = 6;
constexpr int kPeerChannels = 6;
// Each channel gets the messages 0 through kMessages, so 13 of them.
constexpr int kMessages = 12;

// One connection: our channels, to which the peer writes the moment it sees their OPEN,
// and the peer's channels, written to right behind their OPEN.
struct Connection {
    rtc::PeerConnection pc;
    rtctest::AnsweringPeer peer;
    std::vector<std::shared_ptr<rtc::DataChannel>> ours;
    std::vector<std::shared_ptr<ChannelLog>> ourLogs;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ChannelLog>> theirLogs;  // by label, under mutex

    static rtctest::AnsweringPeer::Options PeerOptions() {
        rtctest::AnsweringPeer::Options options;
        // With no echo and no RTP kept, each log receives only the texts that run() sends.
        options.echoData = false;
        options.recordRtp = false;
        return options;
    }

    Connection() : peer(PeerOptions()) {
        for (int i = 0; i < kOurChannels; ++i) {
            ours.push_back(pc.createDataChannel("ours" + std::to_string(i)));
            ourLogs.push_back(std::make_shared<ChannelLog>());
            ChannelLog::Attach(ourLogs.back(), *ours.back());
        }
        // Registered in the constructor, before any description is set, so no peer channel can
        // arrive without a log.
        pc.onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
            auto log = std::make_shared<ChannelLog>();
            {
                std::lock_guard lock(mutex);
                theirLogs[channel->label()] = log;
            }
            ChannelLog::Attach(log, *channel);
        });
    }
    // The connection is closed before the members that the onDataChannel handler writes to are
    // destroyed.
    ~Connection() { pc.close(); }

    void run() {
        pc.setLocalDescription();
        pc.setRemoteDescription(
            rtc::Description(peer.answer(*pc.localDescription()), rtc::Description::Type::Answer));
        // dataEvents() returns every event so far on each pass, so this set keeps a stream's OPEN
        // from being answered twice.
        std::set<unsigned> answered;
        bool opened = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Stops once all kOurChannels OPENs are answered and the peer's channels are opened, or
        // after 20 s; any shortfall then shows up in the logs.
        while (std::chrono::steady_clock::now() < deadline && (answered.size() < kOurChannels || !opened)) {
            if (!opened && peer.sctpConnected()) {
                // The peer is the DTLS client: even ids.
                for (int c = 0; c < kPeerChannels; ++c) {
                    const auto stream = static_cast<uint16_t>(2 * c);
                    peer.openChannel(stream, "theirs" + std::to_string(c));
                    // Sent right behind the OPEN with no wait for the ACK, so the data races the
                    // channel's opening on our side.
                    for (int m = 0; m <= kMessages; ++m)
                        peer.sendData(stream, Message::String, testbytes::Bytes(Text(c, m)));
                }
                opened = true;
            }
            for (const auto& e : peer.dataEvents()) {
                if (e.type != Message::Control || rtc::impl::dcep::messageType(e.data) != rtc::impl::dcep::Open ||
                    !answered.insert(e.stream).second)
                    continue;
                auto request = rtc::impl::dcep::parseOpen(e.data);
                // The label "ours3" gives substr(4) "3", so c is 3 and the texts match ourLogs[3];
                // an OPEN that does not parse gets c = -1, whose texts no log expects.
                const int c = request ? std::stoi(request->label.substr(4)) : -1;
                for (int m = 0; m <= kMessages; ++m)
                    peer.sendData(static_cast<uint16_t>(e.stream), Message::String, testbytes::Bytes(Text(c, m)));
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Each message once and in order: a message sent behind them all comes next, so a
// duplicate of any of them would stand in its place.
void ExpectTexts(ChannelLog& log, int channel, const std::string& name) {
    // The wait's result is not checked here; the ASSERT below reports the count if it fell short.
    log.wait(20s, [&] { return log.messages.size() >= kMessages + 1; });
    std::lock_guard lock(log.mutex);
    ASSERT_GE(log.messages.size(), size_t(kMessages + 1)) << name;
    for (int m = 0; m <= kMessages; ++m)
        EXPECT_TRUE(log.messages[m] == rtc::message_variant(Text(channel, m))) << name << " message " << m;
}

// Several connections at once, each with channels opened by both sides and written to
// the moment they open, while every core is busy: each message reaches its channel's
// handler exactly once and in order.
TEST(DataChannelStress, ManyChannelsOpenedAndWrittenToAtOnceUnderLoad) {
    REQUIRE_PRIVATE_NETWORK();
    constexpr int kConnections = 4;
    for (int round = 0; round < 3; ++round) {
        // Declared before the connections, so the busy threads also run through the connections'
        // teardown at the end of the round.
        rtctest::CpuLoad load;
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < kConnections; ++i) connections.push_back(std::make_unique<Connection>());
        std::vector<std::thread> threads;
        // One thread per connection, so all four handshakes and bursts of opens overlap.
        for (auto& c : connections) threads.emplace_back([&c] { c->run(); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kConnections; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", connection " + std::to_string(i));
            auto& c = *connections[i];
            for (int k = 0; k < kOurChannels; ++k) ExpectTexts(*c.ourLogs[k], k, "ours" + std::to_string(k));
            for (int k = 0; k < kPeerChannels; ++k) {
                std::shared_ptr<ChannelLog> log;
                {
                    // Locked because onDataChannel may still be adding entries.
                    std::lock_guard lock(c.mutex);
                    auto it = c.theirLogs.find("theirs" + std::to_string(k));
                    if (it != c.theirLogs.end()) log = it->second;
                }
                ASSERT_TRUE(log) << "theirs" << k << " never reached onDataChannel";
                ExpectTexts(*log, k, "theirs" + std::to_string(k));
            }
        }
    }
}

}  // namespace
