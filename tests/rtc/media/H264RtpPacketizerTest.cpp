// How access units become RTP packets: NAL unit splitting for every separator, single NAL
// unit packets and FU-A fragments around the fragment size, markers and numbering.
#include <gtest/gtest.h>

#include "rtc/H264RtpPacketizer.h"
#include "tests/rtc/media/RtpTestSupport.h"

namespace {

using namespace rtptest;
using Separator = rtc::H264RtpPacketizer::Separator;

// A 4-octet start code. Short below is the 3-octet form.
const binary Long = Bytes({0, 0, 0, 1});
const binary Short = Bytes({0, 0, 1});

// A NAL unit of `size` octets: header with NRI and type, then filler.
binary Nal(uint8_t type, uint8_t nri, size_t size) {
    binary nal = Filler(size, type);
    // The first octet is F=0, then NRI in bits 5 and 6 and the type in the low 5 bits. For
    // example, Nal(7, 3, 10) starts with 3<<5|7 = 0x67.
    nal[0] = static_cast<byte>(nri << 5 | type);
    return nal;
}

// Puts a 4-octet big-endian size before each unit, so a 10-octet unit gets 00 00 00 0a. This is
// the framing Separator::Length expects.
binary LengthPrefixed(std::initializer_list<binary> nals) {
    binary out;
    for (const auto& nal : nals) {
        const auto n = static_cast<uint32_t>(nal.size());
        out.insert(out.end(), {byte(n >> 24), byte(n >> 16), byte(n >> 8), byte(n)});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// Reassembles NAL units the way a receiver does (RFC 6184 section 5.8) and checks the
// FU-A framing on the way.
std::vector<binary> Depacketize(const std::vector<Rtp>& packets) {
    std::vector<binary> nals;
    bool inFragment = false;
    for (const auto& p : packets) {
        EXPECT_FALSE(p.payload.empty());
        const unsigned indicator = At(p.payload, 0);
        // A type other than 28 in the low 5 bits of the first octet marks a single NAL unit
        // packet, whose payload is the whole unit.
        if ((indicator & 0x1F) != 28) {
            EXPECT_FALSE(inFragment) << "single NAL unit inside a fragmented one";
            nals.push_back(p.payload);
            continue;
        }
        const unsigned header = At(p.payload, 1);
        // The FU header carries S (0x80), E (0x40), a reserved bit (0x20) and the original type
        // (0x1F).
        const bool start = header & 0x80, end = header & 0x40;
        EXPECT_EQ(header & 0x20, 0u) << "reserved bit";
        // S must be set exactly when no fragmented unit is open, so it appears on the first
        // fragment only.
        EXPECT_NE(start, inFragment) << "S bit must open exactly the first fragment";
        EXPECT_FALSE(start && end);
        // Rebuilds the NAL header from the indicator's F and NRI bits and the FU header's type.
        // Indicator 0x7C with header 0x85 gives 0x65.
        if (start) nals.push_back(Bytes({static_cast<int>((indicator & 0xE0) | (header & 0x1F))}));
        // Each fragment's data starts after its two octets of indicator and header.
        nals.back().insert(nals.back().end(), p.payload.begin() + 2, p.payload.end());
        // Only E closes the unit. Without it, the next packet must continue the same unit.
        inFragment = !end;
    }
    EXPECT_FALSE(inFragment) << "last fragment without E bit";
    return nals;
}

struct Case {
    const char* name;
    Separator separator;
    size_t maxFragment;
    binary accessUnit;
    // An empty list means nothing may be sent at all.
    std::vector<binary> nals;           // what a receiver must reassemble
    std::vector<size_t> payloadSizes;   // RTP payload size of each packet
};

std::vector<Case> Cases() {
    const binary sps = Nal(7, 3, 10), pps = Nal(8, 3, 4), idr = Nal(5, 3, 3000), slice = Nal(1, 2, 1220);
    const binary exact = Nal(5, 3, 1220), above = Nal(5, 1, 1221);
    // 2999 octets after the NAL header in chunks of 1218.
    const std::vector<size_t> spsPpsIdr = {10, 4, 1220, 1220, 565};
    // In the "one above" case, 1220 octets follow the header: 1218 go in the first fragment and
    // the remaining 2 in a 4-octet second one. In the "smallest fragment size" case, Nal(5, 3, 5)
    // has 4 octets after its header and carries 1 per 3-octet fragment.
    return {
        {"exactly the fragment size is one packet", Separator::LongStartSequence, 1220, Concat({Long, exact}),
         {exact}, {1220}},
        {"one above the fragment size is FU-A", Separator::LongStartSequence, 1220, Concat({Long, above}),
         {above}, {1220, 4}},
        {"4-byte start codes", Separator::LongStartSequence, 1220,
         Concat({Long, sps, Long, pps, Long, idr}), {sps, pps, idr}, spsPpsIdr},
        {"3-byte start codes", Separator::StartSequence, 1220, Concat({Short, sps, Short, pps, Short, idr}),
         {sps, pps, idr}, spsPpsIdr},
        {"3- and 4-byte start codes mixed", Separator::StartSequence, 1220,
         Concat({Long, sps, Short, pps, Long, idr}), {sps, pps, idr}, spsPpsIdr},
        {"short start sequence", Separator::ShortStartSequence, 1220, Concat({Short, sps, Short, slice}),
         {sps, slice}, {10, 1220}},
        {"length prefixes", Separator::Length, 1220, LengthPrefixed({sps, pps, idr}), {sps, pps, idr}, spsPpsIdr},
        {"empty units between start codes are skipped", Separator::LongStartSequence, 1220,
         Concat({Long, Long, sps, Short, Long, pps}), {sps, pps}, {10, 4}},
        {"zero-length units are skipped", Separator::Length, 1220, LengthPrefixed({{}, sps, {}}), {sps}, {10}},
        {"trailing zero octets are dropped", Separator::LongStartSequence, 1220,
         Concat({Long, sps, Bytes({0, 0}), Long, pps, Bytes({0, 0, 0})}), {sps, pps}, {10, 4}},
        {"no start code at all is one unit", Separator::StartSequence, 1220, sps, {sps}, {10}},
        {"smallest fragment size", Separator::LongStartSequence, 3, Concat({Long, Nal(5, 3, 3), Long, Nal(5, 3, 5)}),
         {Nal(5, 3, 3), Nal(5, 3, 5)}, {3, 3, 3, 3, 3}},
        {"only start codes", Separator::StartSequence, 1220, Concat({Long, Short, Long}), {}, {}},
        {"empty access unit", Separator::Length, 1220, {}, {}, {}},
    };
}

TEST(H264RtpPacketizer, SplitsAndFragmentsAccessUnits) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Numbering starts at 65534, so the third packet of an access unit must wrap to 0.
        auto config = PinnedConfig(0xCAFE, 96, 90000, 65534, 777);
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(c.separator, config, c.maxFragment);
        message_vector messages{Frame(c.accessUnit)};
        // The frame in messages is replaced in place by the RTP packets it became.
        packetizer->outgoingChain(messages, nullptr);

        std::vector<Rtp> packets;
        for (const auto& m : messages) {
            ASSERT_EQ(m->type, rtc::Message::Binary);
            packets.emplace_back(*m);
        }
        std::vector<size_t> sizes;
        for (size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            sizes.push_back(p.payload.size());
            EXPECT_EQ(p.version, 2u);
            EXPECT_EQ(p.payloadType, 96u);
            EXPECT_EQ(p.ssrc, 0xCAFEu);
            EXPECT_EQ(p.timestamp, 777u);
            // The cast wraps the expected number, so 65534 + 2 becomes 0.
            EXPECT_EQ(p.sequenceNumber, static_cast<uint16_t>(65534 + i)) << "numbers wrap after 65535";
            EXPECT_EQ(p.marker, i + 1 == packets.size()) << "marker only on the access unit's last packet";
            EXPECT_LE(p.payload.size(), c.maxFragment);
        }
        EXPECT_EQ(sizes, c.payloadSizes);
        EXPECT_EQ(Depacketize(packets), c.nals);
        // The config's counter advances once per packet sent, so 5 packets leave it at (65534 + 5)
        // mod 65536 = 3.
        EXPECT_EQ(config->sequenceNumber, static_cast<uint16_t>(65534 + packets.size()));
    }
}

TEST(H264RtpPacketizer, FragmentsKeepNriAndCarryTheTypeOnlyInTheFuHeader) {
    auto config = PinnedConfig();
    // With a maximum of 100, a 250-octet unit's 249 data octets go out as 98 + 98 + 53, which is
    // three fragments.
    rtc::H264RtpPacketizer packetizer(Separator::LongStartSequence, config, 100);
    message_vector messages{Frame(Concat({Long, Nal(5, 2, 250)}))};
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 3u);
    const unsigned headers[] = {0x85, 0x05, 0x45};  // S, middle, E; type 5
    for (size_t i = 0; i < 3; ++i) {
        // Octet 12 is the first payload octet, just after the fixed RTP header. The expected value
        // is 2<<5|28 = 0x5C.
        EXPECT_EQ(At(*messages[i], 12), 2u << 5 | 28) << "FU indicator: NRI 2, type 28";
        EXPECT_EQ(At(*messages[i], 13), headers[i]);
    }
}

TEST(H264RtpPacketizer, EachAccessUnitOfACallEndsWithAMarker) {
    auto config = PinnedConfig();
    rtc::H264RtpPacketizer packetizer(Separator::LongStartSequence, config, 1220);
    // The first access unit becomes three packets: the SPS whole, then the IDR's 1999 data octets
    // as 1218 + 781.
    const binary first = Concat({Long, Nal(7, 3, 10), Long, Nal(5, 3, 2000)});
    const binary second = Concat({Long, Nal(1, 2, 500)});
    auto control = Control(Bytes({0x80, 200, 0, 0}));
    message_vector messages{Frame(first), control, Frame(second)};
    packetizer.outgoing(messages, nullptr);

    ASSERT_EQ(messages.size(), 5u);
    std::vector<bool> markers;
    // A control message counts as no marker, so it must sit at index 3 with its own position
    // unchanged.
    for (const auto& m : messages) markers.push_back(m->type == rtc::Message::Binary && Rtp(*m).marker);
    EXPECT_EQ(markers, (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(messages[3], control) << "control messages keep their place";
}

TEST(H264RtpPacketizer, RejectsBadLengthsWithoutSendingAnything) {
    const std::vector<binary> broken = {
        Concat({LengthPrefixed({Nal(7, 3, 10)}), Bytes({0, 0, 1})}),        // length cut short
        Concat({Bytes({0, 0, 0, 11}), Nal(7, 3, 10)}),                      // runs past the end
        Concat({Bytes({0xFF, 0xFF, 0xFF, 0xFF}), Nal(7, 3, 10)}),           // far past the end
    };
    for (const auto& unit : broken) {
        auto config = PinnedConfig();
        rtc::H264RtpPacketizer packetizer(Separator::Length, config, 1220);
        // Each broken frame follows a valid one. On the throw, the valid frame must not have been
        // replaced by packets either.
        message_vector messages{Frame(LengthPrefixed({Nal(5, 3, 100)})), Frame(unit)};
        const message_vector before = messages;
        EXPECT_THROW(packetizer.outgoing(messages, nullptr), rtc::Error);
        EXPECT_EQ(messages, before);
        // The counter stays at 1000, where it started, so no packet of the valid frame was
        // numbered.
        EXPECT_EQ(config->sequenceNumber, 1000) << "no sequence number used";
    }
    // A maximum of 2 leaves no room for data after the two FU octets. 3 is the smallest size the
    // cases above accept.
    EXPECT_THROW(rtc::H264RtpPacketizer(Separator::Length, PinnedConfig(), 2), rtc::Error);
    EXPECT_THROW(rtc::H264RtpPacketizer(Separator::Length, nullptr), rtc::Error);
}

}  // namespace
