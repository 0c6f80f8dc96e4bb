// Reading RTP and RTCP off the wire: well-formed packets are understood, malformed ones
// are refused, and nothing reads past a buffer (the AddressSanitizer build checks that).
#include <gtest/gtest.h>

#include <random>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "tests/rtc/media/RtpTestSupport.h"

namespace {

using namespace rtptest;

// A copy whose capacity is its size, so that a read past the end leaves the allocation.
binary Exact(const byte* data, size_t size) { return binary(data, data + size); }

TEST(RtpHeader, ParsesWellFormedPacketsAndRefusesTheRest) {
    // 0x80 is version 2. 0xE0 sets the marker with payload type 0x60. The sequence number is
    // 0x1234, the timestamp 256 and the SSRC 0xDEADBEEF. Cases replace the first byte to add
    // CSRCs, an extension or padding.
    const binary fixed = Bytes({0x80, 0xE0, 0x12, 0x34, 0, 0, 1, 0, 0xDE, 0xAD, 0xBE, 0xEF});
    struct Case {
        const char* name;
        binary packet;
        bool valid;
        size_t headerSize;
        size_t paddingSize;
    };
    // Each CSRC adds 4 bytes, and an extension adds 4 plus 4 per word: two CSRCs give 20, and a
    // two-word extension gives 12 + 4 + 8 = 24. 0x8F asks for 15 CSRCs (60 bytes) where only 56
    // follow. A padding count of 3 with only 2 bytes after the header is refused, and so is a
    // count of 0.
    const Case cases[] = {
        {"fixed header and payload", Concat({fixed, Filler(3)}), true, 12, 0},
        {"fixed header only", fixed, true, 12, 0},
        {"two CSRCs", Concat({Bytes({0x82}), Exact(fixed.data() + 1, 11), Filler(8), Filler(1)}), true, 20, 0},
        {"extension of two words", Concat({Bytes({0x90}), Exact(fixed.data() + 1, 11), Bytes({0xBE, 0xDE, 0, 2}),
                                           Filler(8)}), true, 24, 0},
        {"CSRC and empty extension", Concat({Bytes({0x91}), Exact(fixed.data() + 1, 11), Filler(4),
                                             Bytes({0xBE, 0xDE, 0, 0})}), true, 20, 0},
        {"padding", Concat({Bytes({0xA0}), Exact(fixed.data() + 1, 11), Filler(5), Bytes({0, 0, 0, 4})}), true, 12, 4},
        {"padding is all of the payload", Concat({Bytes({0xA0}), Exact(fixed.data() + 1, 11), Bytes({0, 2})}), true,
         12, 2},
        {"shorter than the fixed header", Exact(fixed.data(), 11), false, 0, 0},
        {"version 1", Concat({Bytes({0x40}), Exact(fixed.data() + 1, 11)}), false, 0, 0},
        {"version 3", Concat({Bytes({0xC0}), Exact(fixed.data() + 1, 11)}), false, 0, 0},
        {"CSRCs past the end", Concat({Bytes({0x8F}), Exact(fixed.data() + 1, 11), Filler(56)}), false, 0, 0},
        {"extension header past the end", Concat({Bytes({0x90}), Exact(fixed.data() + 1, 11), Bytes({0xBE, 0xDE})}),
         false, 0, 0},
        {"extension past the end", Concat({Bytes({0x90}), Exact(fixed.data() + 1, 11), Bytes({0xBE, 0xDE, 0, 3}),
                                           Filler(8)}), false, 0, 0},
        {"padding count 0", Concat({Bytes({0xA0}), Exact(fixed.data() + 1, 11), Bytes({1, 0})}), false, 0, 0},
        {"padding past the header", Concat({Bytes({0xA0}), Exact(fixed.data() + 1, 11), Bytes({1, 3})}), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy is remade through Exact so that a read past the end leaves the allocation.
        const binary packet = Exact(c.packet.data(), c.packet.size());
        const auto header = rtc::RtpHeader::parse(packet.data(), packet.size());
        ASSERT_EQ(header.has_value(), c.valid);
        if (!header) continue;
        EXPECT_EQ(header->headerSize, c.headerSize);
        EXPECT_EQ(header->paddingSize, c.paddingSize);
        EXPECT_TRUE(header->marker);
        EXPECT_EQ(header->payloadType, 0x60);
        EXPECT_EQ(header->sequenceNumber, 0x1234);
        EXPECT_EQ(header->timestamp, 256u);
        EXPECT_EQ(header->ssrc, 0xDEADBEEFu);
        // payloadSize takes the whole packet size and subtracts header and padding. For "padding",
        // 12 + 5 + 4 = 21 bytes leaves 5.
        EXPECT_EQ(header->payloadSize(packet.size()), packet.size() - c.headerSize - c.paddingSize);
    }
    // A null pointer is refused even with a plausible size.
    EXPECT_FALSE(rtc::RtpHeader::parse(nullptr, 12));
}

TEST(Rtcp, WalksCompoundPacketsAndStopsAtTheFirstBrokenOne) {
    // A minimal receiver report of 8 bytes, with length field 1.
    const binary rr = Bytes({0x80, 201, 0, 1, 0, 0, 0, 1});
    const binary nack = Nack(1, 2, {{3, 4}});
    struct Case {
        const char* name;
        binary compound;
        std::vector<unsigned> types;
    };
    // Types come out in order until a packet doesn't fit. Length 2 claims 12 bytes where 8 remain.
    // Version 1 stops the walk before the valid RR after it. Two trailing octets are too short for
    // a header, and empty input yields nothing.
    const Case cases[] = {
        {"two packets", Concat({rr, nack}), {201, 205}},
        {"length past the end", Concat({rr, Bytes({0x80, 201, 0, 2, 0, 0, 0, 1})}), {201}},
        {"wrong version", Concat({rr, Bytes({0x40, 201, 0, 1, 0, 0, 0, 1}), rr}), {201}},
        {"trailing octets", Concat({nack, Bytes({0x80, 201})}), {205}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const binary data = Exact(c.compound.data(), c.compound.size());
        std::vector<unsigned> types;
        // The callback gets each packet's parsed header and a pointer to the packet's first byte.
        rtc::forEachRtcpPacket(data.data(), data.size(), [&](const rtc::RtcpHeader& h, const byte*) {
            types.push_back(h.payloadType);
        });
        EXPECT_EQ(types, c.types);
    }
}

TEST(Rtcp, ReadsOnlyWellFormedGenericNacks) {
    struct Case {
        const char* name;
        binary packet;
        bool valid;
        size_t entries;
    };
    // Padding is added to a NACK by setting the padding bit (0xA1), raising the length to 4 to
    // cover 4 more octets, and ending with count 4.
    binary padded = Concat({Nack(1, 2, {{3, 4}}), Bytes({0, 0, 0, 4})});
    padded[0] = byte{0xA1};
    padded[3] = byte{4};
    binary overPadded = padded;
    // A padding count of 9 reaches back past the NACK's 8 bytes of SSRCs and FCI, so the packet is
    // refused.
    overPadded.back() = byte{9};
    binary pli = Nack(1, 2, {});
    // 206 is payload-specific feedback, not a generic NACK.
    pli[1] = byte{206};
    binary otherFormat = Nack(1, 2, {{3, 4}});
    // FMT 3 is a different transport feedback format.
    otherFormat[0] = byte{0x83};
    const Case cases[] = {
        {"two entries", Nack(1, 2, {{3, 4}, {5, 6}}), true, 2},
        {"no entries", Nack(1, 2, {}), true, 0},
        {"padding", padded, true, 1},
        {"padding past the body", overPadded, false, 0},
        {"payload-specific feedback", pli, false, 0},
        {"another transport feedback format", otherFormat, false, 0},
        {"no media source SSRC", Bytes({0x81, 205, 0, 1, 0, 0, 0, 1}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const binary data = Exact(c.packet.data(), c.packet.size());
        const auto header = rtc::RtcpHeader::parse(data.data(), data.size());
        // Every case has a valid common header, so only the NACK parse decides.
        ASSERT_TRUE(header);
        const auto parsed = rtc::RtcpGenericNack::parse(*header, data.data());
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!parsed) continue;
        EXPECT_EQ(parsed->senderSsrc, 1u);
        EXPECT_EQ(parsed->mediaSsrc, 2u);
        // fciCount is the number of PID/BLP entries.
        EXPECT_EQ(parsed->fciCount, c.entries);
    }
}

// Mutations, truncations and noise through every parser of peer input.
TEST(Rtcp, MalformedInputNeverCrashes) {
    auto config = PinnedConfig(0x5EED, 96, 90000, 100, 0);
    auto responder = std::make_shared<rtc::RtcpNackResponder>(16);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    auto head = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::StartSequence, config, 50);
    // The chain runs packetizer, then reporter, then responder. The frame sent below starts at
    // sequence number 100, the PID the seed NACK asks for.
    head->addToChain(reporter);
    head->addToChain(responder);
    message_vector frames{Frame(Concat({Bytes({0, 0, 0, 1}), Filler(400)}))};
    head->outgoingChain(frames, [](message_ptr) {});

    // The seed has three parts. First, an RR with one report block, whose length 7 covers 28
    // filler bytes. Second, a NACK for media SSRC 0x5EED: PID 100 with all 16 following bits, and
    // PID 105 with BLP 3. Third, a PLI for 0x5EED.
    const binary valid = Concat({Bytes({0x81, 201, 0, 7}), Filler(28), Nack(1, 0x5EED, {{100, 0xFFFF}, {105, 3}}),
                                 Bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0x5E, 0xED})});
    // A fixed seed makes every run feed the same inputs.
    std::mt19937 random(1234);
    auto feed = [&](const binary& data) {
        message_vector rtcp{Control(Exact(data.data(), data.size()))};
        // Whatever the responder sends back in reply to feedback must still parse as RTP.
        responder->incomingChain(rtcp, [](message_ptr p) { ASSERT_TRUE(rtc::RtpHeader::parse(p->data(), p->size())); });
        // The same bytes also go out as an RTP packet through the reporter and the responder, and
        // as a frame through both H264 separators.
        message_vector rtp{Frame(Exact(data.data(), data.size()))};
        reporter->outgoing(rtp, [](message_ptr) {});
        responder->outgoing(rtp, nullptr);
        for (auto separator : {rtc::H264RtpPacketizer::Separator::StartSequence, rtc::H264RtpPacketizer::Separator::Length}) {
            // The size argument varies from 3 to 42, so fragmentation changes between runs of the
            // loop.
            rtc::H264RtpPacketizer packetizer(separator, config, 3 + random() % 40);
            message_vector au{Frame(Exact(data.data(), data.size()))};
            try {
                // A frame the packetizer refuses may throw rtc::Error, but any other exception or
                // a crash fails the test.
                packetizer.outgoing(au, nullptr);
            } catch (const rtc::Error&) {
            }
        }
    };
    // Every prefix of the seed is fed, from empty to whole.
    for (size_t size = 0; size <= valid.size(); ++size) feed(Exact(valid.data(), size));
    for (int i = 0; i < 3000; ++i) {
        binary data = valid;
        // One to four bytes are overwritten at random, then a random-length prefix is fed.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) data[random() % data.size()] = static_cast<byte>(random());
        feed(Exact(data.data(), random() % (data.size() + 1)));
        binary noise(random() % 64);
        // Three bytes in four are 0, 1 or 2, so that start codes and zero lengths turn up often.
        // The rest are fully random.
        for (auto& b : noise) b = static_cast<byte>(random() % 4 ? random() % 3 : random());
        feed(noise);
    }
}

}  // namespace
