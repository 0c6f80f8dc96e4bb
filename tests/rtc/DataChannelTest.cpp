#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"
#include "rtc/impl/Dcep.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/DataChannelSupport.h"
#include "tests/rtc/LayerStopped.h"
#include "tests/support/Bytes.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;
using rtc::Message;
using DataEvent = rtctest::AnsweringPeer::DataEvent;
using ChannelLog = rtctest::ChannelEvents;

using testbytes::Bytes;
using testbytes::Pattern;

bool HasEvent(const std::vector<DataEvent>& events, Message::Type type, unsigned stream) {
    for (const auto& e : events)
        if (e.type == type && e.stream == stream) return true;
    return false;
}

// Our connection with the channel "input", answered by the in-process peer.
struct DataPair {
    rtc::PeerConnection pc;
    std::shared_ptr<ChannelLog> log = std::make_shared<ChannelLog>();
    std::shared_ptr<rtc::DataChannel> input;
    std::atomic<int> state{0};
    rtctest::AnsweringPeer peer;

    explicit DataPair(rtctest::AnsweringPeer::Options options = {}) : peer(options) {
        pc.onStateChange([this](State s) { state = static_cast<int>(s); });
        input = pc.createDataChannel("input");
        ChannelLog::Attach(log, *input);
    }
    ~DataPair() { pc.close(); }

    void connect() {
        pc.setLocalDescription();
        pc.setRemoteDescription(
            rtc::Description(peer.answer(*pc.localDescription()), rtc::Description::Type::Answer));
    }
    bool waitOpen() {
        return log->wait(10s, [&] { return log->opened > 0; });
    }
};

TEST(DataChannel, OfferHasTheDataSectionOnlyWithAChannel) {
    REQUIRE_PRIVATE_NETWORK();
    {
        rtc::PeerConnection pc;
        auto channel = pc.createDataChannel("input");
        EXPECT_EQ(channel->label(), "input");
        EXPECT_EQ(channel->protocol(), "");
        EXPECT_FALSE(channel->stream()) << "no DTLS role yet";
        EXPECT_FALSE(channel->isOpen());
        EXPECT_THROW(channel->send(std::string("early")), rtc::Error);
        pc.setLocalDescription();
        const std::string sdp = std::string(*pc.localDescription());
        for (const char* line : {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=sctp-port:5000",
                                 "a=max-message-size:262144", "a=group:BUNDLE data", "a=mid:data"})
            EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;
        for (const auto& candidate : pc.localDescription()->candidates()) EXPECT_EQ(candidate.mid(), "data");
    }
    {
        rtc::PeerConnection pc;
        pc.setLocalDescription();
        EXPECT_EQ(std::string(*pc.localDescription()).find("m=application"), std::string::npos);
        EXPECT_THROW(pc.createDataChannel("late"), rtc::Error);
    }
}

TEST(DataChannel, SettingsThatCannotBeCarriedAreRefused) {
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        rtc::DataChannelInit init;
    };
    rtc::DataChannelInit unordered, lifetime, retransmits, negotiatedWithoutId, idTooLarge;
    unordered.reliability.unordered = true;
    lifetime.reliability.maxPacketLifeTime = 100ms;
    retransmits.reliability.maxRetransmits = 0;
    negotiatedWithoutId.negotiated = true;
    idTooLarge.id = 1024;
    for (const auto& c : {Case{"unordered", unordered}, Case{"lifetime", lifetime}, Case{"retransmits", retransmits},
                          Case{"negotiated without id", negotiatedWithoutId}, Case{"id too large", idTooLarge}}) {
        SCOPED_TRACE(c.name);
        rtc::PeerConnection pc;
        EXPECT_THROW(pc.createDataChannel("x", c.init), rtc::Error);
    }
    rtc::PeerConnection pc;
    rtc::DataChannelInit fixed;
    fixed.id = 7;
    EXPECT_EQ(pc.createDataChannel("a", fixed)->stream(), 7);
    EXPECT_THROW(pc.createDataChannel("b", fixed), rtc::Error) << "id in use";
}

TEST(DataChannel, DcepOpenRoundTripsAndMalformedOnesAreRefused) {
    rtc::impl::dcep::OpenRequest request;
    request.label = "input";
    request.protocol = "json";
    rtc::binary open = rtc::impl::dcep::encodeOpen(request);
    // RFC 8832 section 5.1: type 3, reliable, priority 256, no parameter, 5 and 4 bytes.
    const uint8_t header[] = {3, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 4};
    ASSERT_EQ(open.size(), sizeof header + 9);
    EXPECT_EQ(std::memcmp(open.data(), header, sizeof header), 0);
    auto parsed = rtc::impl::dcep::parseOpen(open);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "input");
    EXPECT_EQ(parsed->protocol, "json");
    EXPECT_EQ(rtc::impl::dcep::encodeAck(), rtc::binary{std::byte(2)});

    rtc::binary truncated(open.begin(), open.end() - 1);
    rtc::binary ack = rtc::impl::dcep::encodeAck();
    rtc::binary shortHeader(open.begin(), open.begin() + 11);
    rtc::binary hugeLengths = open;
    hugeLengths[8] = hugeLengths[9] = std::byte(0xff);
    for (const auto& bad : {rtc::binary{}, truncated, ack, shortHeader, hugeLengths})
        EXPECT_FALSE(rtc::impl::dcep::parseOpen(bad));
    EXPECT_FALSE(rtc::impl::dcep::messageType(rtc::binary{}));
}

class DataRoles : public testing::TestWithParam<std::string> {};

// Our channel opens through DCEP with a stream id of our DTLS role; every kind of message
// goes out and comes back unchanged and in order, a large one included.
TEST_P(DataRoles, ChannelOpensAndCarriesEveryKindOfMessage) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::AnsweringPeer::Options options;
    options.setup = GetParam();
    DataPair p(options);
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    EXPECT_EQ(p.state, static_cast<int>(State::Connected)) << "connected once SCTP is up";
    EXPECT_TRUE(p.peer.sctpConnected());
    ASSERT_TRUE(p.input->stream());
    // RFC 8832 section 6: an active answerer is the DTLS client, leaving us odd ids.
    EXPECT_EQ(*p.input->stream() % 2, GetParam() == "active" ? 1 : 0);
    EXPECT_TRUE(p.input->isOpen());
    EXPECT_EQ(p.input->maxMessageSize(), 262144u);

    const rtc::binary large = Pattern(200 * 1024, 3);
    const std::vector<rtc::message_variant> sent = {
        std::string("hello"), Bytes("\x01\x02\x03"), std::string(), rtc::binary(), std::string("caf\xc3\xa9"),
        large, std::string(5000, 'x')};
    for (const auto& m : sent) p.input->send(m);
    rtctest::ExpectMessages(*p.log, sent);

    // The peer saw our OPEN first, with the label.
    auto events = p.peer.dataEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, Message::Control);
    auto open = rtc::impl::dcep::parseOpen(events.front().data);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->label, "input");
}

INSTANTIATE_TEST_SUITE_P(Roles, DataRoles, testing::Values("active", "passive"));

// A channel created once the association is up opens at once through DCEP; a negotiated
// one is open without any DCEP message, on the id both sides agreed.
TEST(DataChannel, LaterAndNegotiatedChannelsOpen) {
    REQUIRE_PRIVATE_NETWORK();
    DataPair p;
    rtc::DataChannelInit agreed;
    agreed.negotiated = true;
    agreed.id = 10;
    auto negotiated = p.pc.createDataChannel("agreed", agreed);
    auto negotiatedLog = std::make_shared<ChannelLog>();
    ChannelLog::Attach(negotiatedLog, *negotiated);
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    ASSERT_TRUE(negotiatedLog->wait(10s, [&] { return negotiatedLog->opened == 1; }));
    EXPECT_EQ(negotiated->stream(), 10);

    auto later = p.pc.createDataChannel("later");
    auto laterLog = std::make_shared<ChannelLog>();
    ChannelLog::Attach(laterLog, *later);
    ASSERT_TRUE(laterLog->wait(10s, [&] { return laterLog->opened == 1; }));
    ASSERT_TRUE(later->stream());
    EXPECT_NE(*later->stream(), *p.input->stream());
    EXPECT_EQ(*later->stream() % 2, 1u);

    negotiated->send(std::string("on ten"));
    later->send(std::string("later"));
    rtctest::ExpectMessages(*negotiatedLog, {std::string("on ten")});
    rtctest::ExpectMessages(*laterLog, {std::string("later")});
    auto events = p.peer.dataEvents();
    size_t opens = 0;
    for (const auto& e : events) {
        EXPECT_FALSE(e.type == Message::Control && e.stream == 10) << "DCEP on a negotiated channel";
        opens += e.type == Message::Control ? 1 : 0;
    }
    EXPECT_EQ(opens, 2u) << "OPEN of input and of later";
}

// A channel created on a running connection may open before its creator sets a handler;
// the open event then waits for the handler, and is reported once.
TEST(DataChannel, OpenEventBeforeAnyHandlerReachesTheHandlerSetLater) {
    REQUIRE_PRIVATE_NETWORK();
    DataPair p;
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    rtc::DataChannelInit agreed;
    agreed.negotiated = true;
    agreed.id = 12;
    auto channel = p.pc.createDataChannel("agreed", agreed);
    ASSERT_TRUE(channel->isOpen());
    // The peer's echo on "input" is handed over behind the channel's open event, which has
    // therefore found no handler once the echo is in.
    p.input->send(std::string("behind the open"));
    rtctest::ExpectMessages(*p.log, {std::string("behind the open")});

    auto first = std::make_shared<ChannelLog>();
    ChannelLog::Attach(first, *channel);
    EXPECT_TRUE(first->wait(10s, [&] { return first->opened == 1; }));

    auto second = std::make_shared<ChannelLog>();
    ChannelLog::Attach(second, *channel);
    p.input->send(std::string("after the handlers"));
    rtctest::ExpectMessages(*p.log, {std::string("behind the open"), std::string("after the handlers")});
    auto opened = [](ChannelLog& log) {
        std::lock_guard lock(log.mutex);
        return log.opened;
    };
    EXPECT_EQ(opened(*second), 0) << "the open event is reported once";
    EXPECT_EQ(opened(*first), 1);
}

TEST(DataChannel, TooLargeOrClosedSendsThrow) {
    REQUIRE_PRIVATE_NETWORK();
    DataPair p;
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    try {
        p.input->send(rtc::binary(262145));
        ADD_FAILURE() << "a message over the limit was taken";
    } catch (const rtc::Error& e) {
        EXPECT_NE(std::string(e.what()).find("262144"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(p.input->send(rtc::binary(262144)));
    p.input->close();
    EXPECT_TRUE(p.input->isClosed());
    EXPECT_FALSE(p.input->isOpen());
    EXPECT_THROW(p.input->send(std::string("after")), rtc::Error);
    // Our close is a reset of the stream the peer sees.
    unsigned stream = *p.input->stream();
    EXPECT_TRUE(p.peer.waitData(10s, [&](const auto& e) { return HasEvent(e, Message::Reset, stream); }));
    // The peer's answering reset was read before a channel it opens behind it is acknowledged
    // (the peer is the DTLS client: even ids).
    p.peer.openChannel(2, "behind the reset");
    EXPECT_TRUE(p.peer.waitData(10s, [](const auto& e) { return HasEvent(e, Message::Control, 2); }));
    std::lock_guard lock(p.log->mutex);
    EXPECT_EQ(p.log->closed, 0) << "no handler after close()";
}

// A channel that the peer opens reaches onDataChannel, stays alive with no reference
// kept, delivers messages sent right behind its OPEN, and reports the peer's close.
TEST(DataChannel, ChannelOpenedByThePeerLivesWithoutAReference) {
    REQUIRE_PRIVATE_NETWORK();
    DataPair p;
    auto log = std::make_shared<ChannelLog>();
    p.pc.onDataChannel([log](std::shared_ptr<rtc::DataChannel> channel) {
        {
            std::lock_guard lock(log->mutex);
            log->labels.push_back(channel->label());
        }
        ChannelLog::Attach(log, *channel);
    });
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    // The peer is the DTLS client: even ids.
    p.peer.openChannel(2, "browser");
    p.peer.sendData(2, Message::String, Bytes("first"));
    p.peer.sendData(2, Message::Binary, Bytes("second"));
    p.peer.sendData(2, Message::String, {});
    ASSERT_TRUE(p.peer.waitData(10s, [](const auto& e) { return HasEvent(e, Message::Control, 2); }))
        << "no DCEP ACK";
    EXPECT_EQ(rtc::impl::dcep::messageType(p.peer.dataEvents().back().data), rtc::impl::dcep::Ack);
    ASSERT_TRUE(log->wait(10s, [&] { return log->messages.size() >= 3 && log->opened == 1; }));
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->labels, std::vector<std::string>{"browser"});
        EXPECT_TRUE(log->messages[0] == rtc::message_variant(std::string("first")));
        EXPECT_TRUE(log->messages[1] == rtc::message_variant(Bytes("second")));
        EXPECT_TRUE(log->messages[2] == rtc::message_variant(std::string()));
    }
    p.peer.closeChannel(2);
    ASSERT_TRUE(log->wait(10s, [&] { return log->closed == 1; }));
    // Its reset was answered with ours.
    EXPECT_TRUE(p.peer.waitData(10s, [](const auto& e) { return HasEvent(e, Message::Reset, 2); }));
    // The stream may serve a new channel.
    p.peer.openChannel(2, "again");
    ASSERT_TRUE(log->wait(10s, [&] { return log->labels.size() == 2; }));
}

// A message handler that throws does not hold back the messages behind its own.
TEST(DataChannel, AThrowingHandlerDoesNotStallTheChannel) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::AnsweringPeer::Options options;
    options.echoData = false;
    DataPair p(options);
    auto seen = std::make_shared<ChannelLog>();
    p.input->onMessage([seen](rtc::message_variant m) {
        const bool first = [&] {
            std::lock_guard lock(seen->mutex);
            seen->messages.push_back(m);
            seen->cv.notify_all();
            return seen->messages.size() == 1;
        }();
        if (first) throw std::runtime_error("handler failed");
    });
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    const auto stream = static_cast<uint16_t>(*p.input->stream());
    for (const char* text : {"one", "two", "three"}) p.peer.sendData(stream, Message::String, Bytes(text));
    rtctest::ExpectMessages(*seen, {std::string("one"), std::string("two"), std::string("three")});
}

TEST(DataChannel, EndOfTheConnectionClosesTheChannels) {
    REQUIRE_PRIVATE_NETWORK();
    DataPair p;
    p.connect();
    ASSERT_TRUE(p.waitOpen());
    p.peer.closeDtls();
    ASSERT_TRUE(p.log->wait(10s, [&] { return p.log->closed == 1; }));
    EXPECT_TRUE(p.input->isClosed());
}

// close() of the connection from a thread holding a lock that a running message handler
// waits for: it returns at once, and the handler finishes once the lock is free.
TEST(DataChannel, CloseDoesNotWaitForAMessageHandlerBlockedOnTheCallersLock) {
    REQUIRE_PRIVATE_NETWORK();
    for (int round = 0; round < 3; ++round) {
        DataPair p;
        auto sessionLock = std::make_shared<std::mutex>();
        auto entered = std::make_shared<std::promise<void>>();
        auto finished = std::make_shared<std::atomic<int>>(0);
        auto first = std::make_shared<std::atomic<bool>>(true);
        p.input->onMessage([=](rtc::message_variant) {
            if (first->exchange(false)) entered->set_value();
            std::lock_guard wait(*sessionLock);
            ++*finished;
        });
        std::unique_lock hold(*sessionLock);
        p.connect();
        ASSERT_TRUE(p.waitOpen());
        p.input->send(std::string("ping"));
        ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
        auto before = std::chrono::steady_clock::now();
        p.pc.close();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        hold.unlock();
        EXPECT_TRUE(testwait::Until(10s, [&] { return *finished > 0; }));
        EXPECT_EQ(*finished, 1);
    }
}

// The connection closed while the peer floods us: no crash, and no handler starts once
// close() has returned. Handlers run one at a time, so one message handler may have been
// under way then without having reached its first line; a second is a fault. Which ones
// came late is known for certain once every thread of the layer has been joined.
TEST(DataChannel, CloseWhileMessagesAreInFlightStopsHandlers) {
    REQUIRE_PRIVATE_NETWORK();
    for (int round = 0; round < 3; ++round) {
        rtctest::AnsweringPeer::Options options;
        options.echoData = false;
        auto p = std::make_unique<DataPair>(options);
        auto closeReturned = std::make_shared<std::atomic<bool>>(false);
        auto lateMessages = std::make_shared<std::atomic<int>>(0);
        auto lateClosed = std::make_shared<std::atomic<int>>(0);
        auto received = std::make_shared<std::atomic<int>>(0);
        p->input->onMessage([=](rtc::message_variant) {
            if (*closeReturned) ++*lateMessages;
            ++*received;
        });
        p->input->onClosed([=] {
            if (*closeReturned) ++*lateClosed;
        });
        p->connect();
        ASSERT_TRUE(p->waitOpen());
        unsigned stream = *p->input->stream();
        std::atomic<bool> stop{false}, gone{false};
        std::atomic<int> flooded{0};
        std::thread flood([&] {
            for (int i = 0; !stop; ++i) {
                try {
                    p->peer.sendData(static_cast<uint16_t>(stream), Message::Binary, Pattern(1 + i % 3000, i));
                } catch (const rtc::Error&) {
                    gone = true;
                    return;  // the association is gone
                }
                ++flooded;
                if (i % 64 == 0) std::this_thread::sleep_for(1ms);
            }
        });
        // Our side sends too, so that both directions are busy.
        for (int i = 0; i < 200 && *received < 50; ++i) {
            p->input->send(Pattern(2000, i));
            std::this_thread::sleep_for(2ms);
        }
        p->pc.close();
        *closeReturned = true;
        EXPECT_TRUE(p->input->isClosed());
        // The peer goes on flooding the closed connection for a while.
        const int atClose = flooded;
        EXPECT_TRUE(testwait::Until(10s, [&] { return gone || flooded >= atClose + 200; }));
        stop = true;
        flood.join();
        p.reset();
        ASSERT_TRUE(rtctest::LayerStopped());
        EXPECT_GT(*received, 0);
        EXPECT_LE(*lateMessages, 1) << "message handlers started after close() returned";
        EXPECT_EQ(*lateClosed, 0) << "a closed handler started after close() returned";
    }
}

}  // namespace
