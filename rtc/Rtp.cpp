/*
 * Reads and writes the RTP and RTCP structures the handlers use, in network byte order through the
 * big-endian load and store helpers. Each parser checks version 2 and every length against the
 * given size before returning a header, so callers can index into the packet by the sizes they get
 * back. The writers assume the caller sized the buffer, as RtcpSdesCname::size does for its own
 * packet.
 */
#include "rtc/Rtp.h"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

unsigned bits(const byte* p) { return std::to_integer<unsigned>(*p); }

}  // namespace

optional<RtpHeader> RtpHeader::parse(const byte* data, size_t size) {
    if (!data || size < FixedSize) return nullopt;
    const unsigned first = bits(data);
    if (first >> 6 != Version) return nullopt;

    RtpHeader header;
    header.marker = bits(data + 1) & 0x80;
    header.payloadType = static_cast<uint8_t>(bits(data + 1) & 0x7F);
    header.sequenceNumber = loadBe16(data + 2);
    header.timestamp = loadBe32(data + 4);
    header.ssrc = loadBe32(data + 8);
    // The low four bits are the CSRC count, four octets each.
    header.headerSize = FixedSize + 4 * (first & 0x0F);
    if (first & 0x10) {
        // 16 bits profile, 16 bits length in words, then the extension (RFC 3550 section 5.3.1).
        if (header.headerSize + 4 > size) return nullopt;
        // Example: one CSRC and an extension length of 2 words give 16 + 4 + 8 = 28 octets.
        header.headerSize += 4 + 4 * size_t{loadBe16(data + header.headerSize + 2)};
    }
    if (header.headerSize > size) return nullopt;
    if (first & 0x20) {
        // The last octet counts the padding, itself included (RFC 3550 section 5.1).
        header.paddingSize = bits(data + size - 1);
        // A zero count, or padding that would reach into the header, makes the packet malformed.
        if (header.paddingSize == 0 || header.paddingSize > size - header.headerSize) return nullopt;
    }
    return header;
}

void RtpHeader::writeFixed(byte* out) const {
    out[0] = static_cast<byte>(Version << 6);
    out[1] = static_cast<byte>((marker ? 0x80 : 0x00) | (payloadType & 0x7F));
    storeBe16(out + 2, sequenceNumber);
    storeBe32(out + 4, timestamp);
    storeBe32(out + 8, ssrc);
}

optional<RtcpHeader> RtcpHeader::parse(const byte* data, size_t size) {
    if (!data || size < Size) return nullopt;
    const unsigned first = bits(data);
    if (first >> 6 != RtpHeader::Version) return nullopt;
    RtcpHeader header;
    header.padding = first & 0x20;
    header.count = static_cast<uint8_t>(first & 0x1F);
    header.payloadType = static_cast<uint8_t>(bits(data + 1));
    // The length field counts 32-bit words minus one: 6 gives 28 octets, a sender report without
    // blocks.
    header.packetSize = (size_t{loadBe16(data + 2)} + 1) * 4;
    if (header.packetSize > size) return nullopt;
    return header;
}

void RtcpHeader::write(byte* out, uint8_t count, RtcpType type, size_t packetSize) {
    out[0] = static_cast<byte>(RtpHeader::Version << 6 | (count & 0x1F));
    out[1] = static_cast<byte>(type);
    // The inverse of parse: 28 octets are written as 6.
    storeBe16(out + 2, static_cast<uint16_t>(packetSize / 4 - 1));
}

void RtcpSenderReport::write(byte* out) const {
    RtcpHeader::write(out, 0, RtcpType::SenderReport, Size);
    storeBe32(out + 4, ssrc);
    storeBe32(out + 8, static_cast<uint32_t>(ntpTimestamp >> 32));
    storeBe32(out + 12, static_cast<uint32_t>(ntpTimestamp));
    storeBe32(out + 16, rtpTimestamp);
    storeBe32(out + 20, packetCount);
    storeBe32(out + 24, octetCount);
}

size_t RtcpSdesCname::size(std::string_view cname) {
    // Header, SSRC, item type and length, the text, then at least one null octet that ends
    // the item list, padded to a 32-bit boundary (RFC 3550 section 6.5).
    const size_t text = std::min(cname.size(), MaxTextSize);
    // Example: a 10-octet CNAME gives (12 / 4 + 1) * 4 = 16 body octets, 24 in all with 4 of them
    // zero; a 14-octet one gives 28, again with 4 zeros.
    return RtcpHeader::Size + 4 + ((2 + text) / 4 + 1) * 4;
}

void RtcpSdesCname::write(byte* out, SSRC ssrc, std::string_view cname) {
    const size_t text = std::min(cname.size(), MaxTextSize);
    const size_t total = size(cname);
    RtcpHeader::write(out, 1, RtcpType::SourceDescription, total);
    storeBe32(out + 4, ssrc);
    out[8] = byte{1};  // CNAME
    out[9] = static_cast<byte>(text);
    std::memcpy(out + 10, cname.data(), text);
    // Zero-fills from the end of the text to the padded size, leaving at least one null octet to
    // end the item list.
    std::memset(out + 10 + text, 0, total - 10 - text);
}

optional<RtcpGenericNack> RtcpGenericNack::parse(const RtcpHeader& header, const byte* packet) {
    constexpr size_t fixed = RtcpHeader::Size + 8;  // header, sender SSRC, media source SSRC
    if (header.payloadType != static_cast<uint8_t>(RtcpType::TransportFeedback) || header.count != Format)
        return nullopt;
    if (!packet || header.packetSize < fixed) return nullopt;
    // The FCI entries follow the 12 fixed octets; a remainder short of a whole 4-octet entry is
    // dropped by the count below.
    size_t body = header.packetSize - fixed;
    if (header.padding) {
        const size_t padding = bits(packet + header.packetSize - 1);
        if (padding == 0 || padding > body) return nullopt;
        body -= padding;
    }
    RtcpGenericNack nack;
    nack.senderSsrc = loadBe32(packet + 4);
    nack.mediaSsrc = loadBe32(packet + 8);
    // Points into the caller's buffer, so the result is usable only while that packet lives.
    nack.fci = packet + fixed;
    nack.fciCount = body / FciSize;
    return nack;
}

}  // namespace rtc
