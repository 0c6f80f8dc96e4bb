// Retransmission on generic NACKs: which packets are kept, which are resent.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizer.h"
#include "tests/rtc/media/RtpTestSupport.h"

namespace {

using namespace rtptest;

constexpr uint32_t Media = 0x5EED;

// Sends `count` one-byte frames through a packetizer and the responder, numbered from
// `first`; returns the packets as they left the chain.
message_vector SendPackets(const std::shared_ptr<rtc::RtcpNackResponder>& responder, uint16_t first, size_t count,
                           uint32_t ssrc = Media) {
    auto head = std::make_shared<rtc::RtpPacketizer>(PinnedConfig(ssrc, 96, 90000, first));
    head->addToChain(responder);
    message_vector all;
    for (size_t i = 0; i < count; ++i) {
        message_vector messages{Frame(Bytes({static_cast<int>(i & 0x7F) + 1}))};
        head->outgoingChain(messages, nullptr);
        all.insert(all.end(), messages.begin(), messages.end());
    }
    return all;
}

std::vector<uint16_t> SequenceNumbers(const std::vector<message_ptr>& packets) {
    std::vector<uint16_t> numbers;
    for (const auto& p : packets) numbers.push_back(Rtp(*p).sequenceNumber);
    return numbers;
}

TEST(RtcpNackResponder, ResendsWhatTheNackAsksFor) {
    struct Case {
        const char* name;
        size_t maxSize;
        uint16_t first;
        size_t count;
        uint32_t mediaSsrc;
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        std::vector<uint16_t> resent;
    };
    const Case cases[] = {
        {"one packet", 512, 100, 50, Media, {{120, 0}}, {120}},
        {"bitmask of following packets", 512, 100, 50, Media, {{100, 0b1000'0000'0000'0101}}, {100, 101, 103, 116}},
        {"several entries", 512, 100, 50, Media, {{140, 0}, {110, 0b10}}, {140, 110, 112}},
        {"not sent yet", 512, 100, 50, Media, {{150, 0}, {149, 0b1}}, {149}},
        {"sent before the first kept one", 512, 100, 50, Media, {{99, 0b1}}, {100}},
        {"another stream's packets", 512, 100, 50, Media + 1, {{120, 0}}, {}},
        {"across the wrap", 512, 65530, 12, Media, {{65534, 0b111}}, {65534, 65535, 0, 1}},
        {"bitmask wraps", 512, 65520, 20, Media, {{65535, 0b1000'0000'0000'0001}}, {65535, 0}},
        {"only the last maxSize are kept", 4, 10, 10, Media, {{14, 0xFFFF}}, {16, 17, 18, 19}},
        {"a size that is no power of two", 5, 65533, 10, Media, {{65533, 0xFFFF}}, {2, 3, 4, 5, 6}},
        {"kept no packets", 0, 10, 10, Media, {{10, 0xFFFF}}, {}},
        {"the whole default window", 512, 1000, 600, Media, {{1087, 0b11}, {1599, 0}}, {1088, 1089, 1599}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto responder = std::make_shared<rtc::RtcpNackResponder>(c.maxSize);
        const message_vector sent = SendPackets(responder, c.first, c.count);
        Sink sink;
        message_vector incoming{Control(Nack(1, c.mediaSsrc, c.entries))};
        responder->incoming(incoming, sink.Callback());
        EXPECT_EQ(SequenceNumbers(sink.sent), c.resent);
        for (const auto& p : sink.sent) {
            EXPECT_EQ(p->type, rtc::Message::Binary);
            EXPECT_EQ(*p, *sent[static_cast<uint16_t>(Rtp(*p).sequenceNumber - c.first)]) << "resent unchanged";
        }
    }
}

TEST(RtcpNackResponder, FindsNacksInCompoundPacketsAndPassesEverythingOn) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    SendPackets(responder, 7, 20);
    const binary receiverReport = Bytes({0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0x5E, 0xED, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const binary pli = Bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0x5E, 0xED});
    const binary compound = Concat({receiverReport, Nack(1, Media, {{9, 0}}), pli, Nack(1, Media + 1, {{10, 0}}),
                                    Nack(1, Media, {{11, 0}})});
    auto control = Control(compound);
    auto media = Frame(Nack(1, Media, {{12, 0}}));  // not RTCP: ignored
    message_vector incoming{control, media, nullptr};
    const message_vector before = incoming;
    Sink sink;
    responder->incoming(incoming, sink.Callback());

    EXPECT_EQ(SequenceNumbers(sink.sent), (std::vector<uint16_t>{9, 11}));
    EXPECT_EQ(incoming, before);
    EXPECT_EQ(*control, compound);
}

// The chain as a video track holds it: packetizer, sender reporter, NACK responder.
TEST(RtcpNackResponder, AnswersThroughTheTracksWholeChain) {
    auto config = PinnedConfig(Media, 96, 90000, 300, 9000);
    auto head = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::LongStartSequence, config,
                                                         1220);
    head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    head->addToChain(std::make_shared<rtc::RtcpNackResponder>());

    Sink sink;
    message_vector messages{Frame(Concat({Bytes({0, 0, 0, 1, 0x65}), Filler(3000)}))};
    head->outgoingChain(messages, sink.Callback());
    ASSERT_EQ(SequenceNumbers(messages), (std::vector<uint16_t>{300, 301, 302}));
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0]->type, rtc::Message::Control) << "the first sender report";

    const binary pli = Bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0x5E, 0xED});
    message_vector incoming{Control(Concat({pli, Nack(1, Media, {{301, 0}})}))};
    sink.sent.clear();
    head->incomingChain(incoming, sink.Callback());
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], messages[1]);
    EXPECT_EQ(incoming.size(), 1u);
}

// Packets kept on one thread, across the wrap of sequence numbers, while NACKs for every
// one of them come in on another. Every answer is a packet sent under the number asked,
// unchanged and in the order asked; it holds every packet that was surely kept all through
// the NACK and none that had surely gone before it. Once the sender is done, a NACK gets
// exactly the last 64.
TEST(RtcpNackResponder, KeepsAndAnswersFromTwoThreads) {
    constexpr size_t kKept = 64;
    constexpr uint16_t kFirst = 65000;
    constexpr size_t kCount = 4000;
    // Made before the sender starts, so that the receiver can check every answer at once.
    const message_vector sent = SendPackets(std::make_shared<rtc::RtcpNackResponder>(0), kFirst, kCount);
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    for (size_t offset = 0; offset < kCount; offset += 17)
        entries.emplace_back(static_cast<uint16_t>(kFirst + offset), 0xFFFF);
    const auto nack = Control(Nack(1, Media, entries));
    auto responder = std::make_shared<rtc::RtcpNackResponder>(kKept);
    std::atomic<size_t> handed{0};  // packets the responder has kept so far

    // What is wrong with an answer given while `before`, then `after`, packets had been
    // kept (the packet at `after` may be on its way in); empty when nothing is.
    auto check = [&](const std::vector<message_ptr>& resent, size_t before, size_t after,
                     std::vector<size_t>& offsets) -> std::string {
        offsets.clear();
        for (const auto& p : resent) {
            const Rtp rtp(*p);
            const auto offset = static_cast<uint16_t>(rtp.sequenceNumber - kFirst);
            const std::string packet = "packet " + std::to_string(offset);
            if (rtp.ssrc != Media || offset >= kCount || offset > after) return packet + " was not sent yet";
            if (offset + kKept < before) return packet + " had gone";
            if (*p != *sent[offset]) return packet + " changed";
            if (!offsets.empty() && offset <= offsets.back()) return packet + " out of order";
            offsets.push_back(offset);
        }
        for (size_t offset = after >= kKept - 1 ? after - (kKept - 1) : 0; offset < before; ++offset)
            if (!std::binary_search(offsets.begin(), offsets.end(), offset))
                return "packet " + std::to_string(offset) + " missing";
        return {};
    };

    std::atomic<bool> done{false};
    size_t rounds = 0;  // these three the receiver's until it ends
    std::vector<std::string> faults;
    std::vector<size_t> last;
    std::thread receiver([&] {
        auto round = [&] {
            Sink sink;
            message_vector incoming{nack};
            const size_t before = handed;
            responder->incoming(incoming, sink.Callback());
            const size_t after = handed;
            ++rounds;
            const std::string fault = check(sink.sent, before, after, last);
            if (!fault.empty() && faults.size() < 10)
                faults.push_back("round " + std::to_string(rounds) + ": " + fault);
        };
        while (!done) round();
        round();
    });
    for (const auto& packet : sent) {
        message_vector messages{packet};
        responder->outgoing(messages, nullptr);
        ++handed;
    }
    done = true;
    receiver.join();

    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults) << " in " << rounds << " rounds";
    std::vector<size_t> kept;
    for (size_t offset = kCount - kKept; offset < kCount; ++offset) kept.push_back(offset);
    EXPECT_EQ(last, kept) << "after the sender";
}

// The packets of the last send are answered as they are: the transport protects them in place
// meanwhile. Once the next send has come, the responder answers from its copy of the bytes as
// they left, marked ready for the wire, and no longer holds the packets, whose memory the
// packetizer then reuses.
TEST(RtcpNackResponder, AnswersEarlierSendsFromCopiesOfWhatLeft) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>();
    auto head = std::make_shared<rtc::RtpPacketizer>(PinnedConfig(Media, 96, 90000, 100));
    head->addToChain(responder);
    auto send = [&] {
        message_vector messages{Frame(Filler(40))};
        head->outgoingChain(messages, nullptr);
        return messages;
    };
    const message_vector nack{Control(Nack(1, Media, {{100, 0}}))};
    auto answer = [&] {
        Sink sink;
        message_vector incoming = nack;
        responder->incoming(incoming, sink.Callback());
        return sink.sent;
    };

    message_vector first = send();
    ASSERT_EQ(first.size(), 1u);
    // What the transport does to a packet it sends: encrypted in place, a tag appended.
    for (auto& b : *first[0]) b = ~b;
    first[0]->insert(first[0]->end(), 16, byte{0x7A});
    first[0]->wireReady = true;
    const binary onTheWire = *first[0];
    auto answered = answer();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], first[0]) << "the packet itself";

    const std::weak_ptr<rtc::Message> packet = first[0];
    first.clear();
    answered.clear();
    const message_vector second = send();
    EXPECT_TRUE(packet.expired()) << "held past the next send";
    answered = answer();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(*answered[0], onTheWire);
    EXPECT_TRUE(answered[0]->wireReady) << "sent as it is, not protected again";
}

}  // namespace
