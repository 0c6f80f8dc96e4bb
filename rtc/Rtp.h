#pragma once

#include <cstdint>
#include <string_view>

#include "rtc/Common.h"

// Wire formats of RTP and RTCP that the media handlers read and write. Every parser takes
// a pointer and a size and never reads outside them.
namespace rtc {

using SSRC = uint32_t;

inline uint16_t loadBe16(const byte* p) {
    return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}

inline uint32_t loadBe32(const byte* p) {
    return static_cast<uint32_t>(loadBe16(p)) << 16 | loadBe16(p + 2);
}

inline void storeBe16(byte* p, uint16_t value) {
    p[0] = static_cast<byte>(value >> 8);
    p[1] = static_cast<byte>(value);
}

inline void storeBe32(byte* p, uint32_t value) {
    storeBe16(p, static_cast<uint16_t>(value >> 16));
    storeBe16(p + 2, static_cast<uint16_t>(value));
}

// The RTP header (RFC 3550 section 5.1).
struct RtpHeader {
    static constexpr size_t FixedSize = 12;
    static constexpr unsigned Version = 2;

    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    SSRC ssrc = 0;
    // Fixed part, CSRC list and header extension (RFC 3550 section 5.3.1).
    size_t headerSize = FixedSize;
    // Octets of padding at the end of the packet, the count octet included.
    size_t paddingSize = 0;

    // The header of a well-formed RTP packet of version 2; nullopt for anything else.
    static optional<RtpHeader> parse(const byte* data, size_t size);

    size_t payloadSize(size_t packetSize) const { return packetSize - headerSize - paddingSize; }

    // Writes the 12-byte fixed header: version 2, no padding, extension or CSRCs.
    void writeFixed(byte* out) const;
};

// RTCP packet types (RFC 3550 section 12.1, RFC 4585 section 6.1).
enum class RtcpType : uint8_t {
    SenderReport = 200,
    ReceiverReport = 201,
    SourceDescription = 202,
    Goodbye = 203,
    Application = 204,
    TransportFeedback = 205,
    PayloadFeedback = 206,
};

// The header every RTCP packet starts with (RFC 3550 section 6.4.1).
struct RtcpHeader {
    static constexpr size_t Size = 4;

    uint8_t count = 0;  // RC, SC or, in feedback packets, FMT
    uint8_t payloadType = 0;
    bool padding = false;
    size_t packetSize = 0;  // (length + 1) * 4 octets, this header included

    // The header of an RTCP packet of version 2 whose length fits in `size`.
    static optional<RtcpHeader> parse(const byte* data, size_t size);

    // `packetSize` must be a multiple of 4 and at least Size.
    static void write(byte* out, uint8_t count, RtcpType type, size_t packetSize);
};

// Calls visit(header, packet) for each packet of a compound RTCP packet (RFC 3550
// section 6.1), in order, and stops before the first one that is malformed or runs past
// the end.
template <typename Visit>
void forEachRtcpPacket(const byte* data, size_t size, Visit&& visit) {
    while (size >= RtcpHeader::Size) {
        auto header = RtcpHeader::parse(data, size);
        if (!header) return;
        visit(*header, data);
        data += header->packetSize;
        size -= header->packetSize;
    }
}

// A sender report without report blocks (RFC 3550 section 6.4.1).
struct RtcpSenderReport {
    static constexpr size_t Size = 28;

    SSRC ssrc = 0;
    uint64_t ntpTimestamp = 0;  // 32.32 fixed point, seconds since 1900 (RFC 5905 section 6)
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;

    void write(byte* out) const;
};

// A source description of one chunk holding the CNAME item (RFC 3550 section 6.5.1).
struct RtcpSdesCname {
    static constexpr size_t MaxTextSize = 255;  // an item's length is one octet

    // The size of the packet for `cname`, cut to MaxTextSize octets.
    static size_t size(std::string_view cname);
    static void write(byte* out, SSRC ssrc, std::string_view cname);
};

// A generic NACK (RFC 4585 section 6.2.1): the packet ids and bitmasks of lost packets.
struct RtcpGenericNack {
    static constexpr uint8_t Format = 1;
    static constexpr size_t FciSize = 4;

    SSRC senderSsrc = 0;
    SSRC mediaSsrc = 0;
    const byte* fci = nullptr;  // into the packet it was parsed from
    size_t fciCount = 0;

    // The NACK in one packet of a compound; nullopt when the packet is not a well-formed
    // generic NACK.
    static optional<RtcpGenericNack> parse(const RtcpHeader& header, const byte* packet);

    // Calls lost(sequenceNumber) for every packet that the entries report lost: the PID and,
    // for each bit i of the BLP (least significant first), PID + i + 1, wrapping.
    template <typename Lost>
    void forEachLost(Lost&& lost) const {
        for (size_t i = 0; i < fciCount; ++i) {
            const uint16_t pid = loadBe16(fci + i * FciSize);
            const uint16_t blp = loadBe16(fci + i * FciSize + 2);
            lost(pid);
            for (unsigned bit = 0; bit < 16; ++bit)
                if (blp & (1u << bit)) lost(static_cast<uint16_t>(pid + bit + 1));
        }
    }
};

}  // namespace rtc
