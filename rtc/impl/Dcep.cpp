/*
 * Encodes and parses the two DCEP control messages. An open request becomes a 12-octet big-endian
 * header followed by the label bytes and then the protocol bytes; an ack is a single type octet.
 * parseOpen reverses encodeOpen, checking the type and the declared lengths before it copies any
 * text. The helpers put and get do the big-endian conversion for both directions.
 */
#include "rtc/impl/Dcep.h"

namespace rtc::impl::dcep {

namespace {

// RFC 8832 section 5.1: type, channel type, priority, reliability, two lengths.
constexpr size_t kOpenHeader = 12;

// Appends the low `bytes` octets of value, most significant first; for example, put(out, 256, 2)
// appends 0x01 then 0x00.
void put(binary& out, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(byte((value >> shift) & 0xff));
}

// Reads `bytes` octets starting at `at` as a big-endian number, with no bounds check, so callers
// must first make sure that at + bytes is within the message.
uint32_t get(const binary& in, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | std::to_integer<uint32_t>(in[at + i]);
    return value;
}

}  // namespace

binary encodeOpen(const OpenRequest& request) {
    // Both lengths go into two-octet fields, so a longer label or protocol could not be encoded.
    if (request.label.size() > 0xffff || request.protocol.size() > 0xffff)
        throw Error("data channel label and protocol are limited to 65535 bytes each");
    binary out;
    out.reserve(kOpenHeader + request.label.size() + request.protocol.size());
    put(out, Open, 1);
    put(out, request.channelType, 1);
    put(out, request.priority, 2);
    put(out, request.reliabilityParameter, 4);
    put(out, static_cast<uint32_t>(request.label.size()), 2);
    put(out, static_cast<uint32_t>(request.protocol.size()), 2);
    for (char c : request.label) out.push_back(byte(static_cast<unsigned char>(c)));
    for (char c : request.protocol) out.push_back(byte(static_cast<unsigned char>(c)));
    return out;
}

binary encodeAck() { return binary{byte(Ack)}; }

optional<uint8_t> messageType(const binary& message) {
    if (message.empty()) return nullopt;
    return std::to_integer<uint8_t>(message[0]);
}

optional<OpenRequest> parseOpen(const binary& message) {
    // The whole header must be present before the lengths at offsets 8 and 10 can be read.
    if (message.size() < kOpenHeader || get(message, 0, 1) != Open) return nullopt;
    size_t labelLength = get(message, 8, 2);
    size_t protocolLength = get(message, 10, 2);
    // Rejects a message whose declared texts run past its end; for example, a 3-octet label and an
    // empty protocol need at least 15 octets. Trailing octets beyond that are ignored.
    if (message.size() < kOpenHeader + labelLength + protocolLength) return nullopt;
    OpenRequest request;
    request.channelType = static_cast<uint8_t>(get(message, 1, 1));
    request.priority = static_cast<uint16_t>(get(message, 2, 2));
    request.reliabilityParameter = get(message, 4, 4);
    auto* text = reinterpret_cast<const char*>(message.data()) + kOpenHeader;
    request.label.assign(text, labelLength);
    request.protocol.assign(text + labelLength, protocolLength);
    return request;
}

}  // namespace rtc::impl::dcep
