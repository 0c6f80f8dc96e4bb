/*
 * These helpers build configurations, byte vectors, messages and RTCP NACKs for the RTP tests, and
 * read big-endian fields and RTP headers back out. PinnedConfig overwrites the start values a
 * configuration draws at random, so tests can predict sequence numbers and timestamps. Sink
 * records what a handler emits through its callback, and Rtp decodes the fixed header of packets
 * made by the packetizers. All readers go through At, whose bounds-checked access throws on a
 * short buffer instead of reading past it.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/Message.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtptest {

using rtc::binary;
using rtc::byte;
using rtc::message_ptr;
using rtc::message_vector;

// A configuration whose random start values are pinned.
inline std::shared_ptr<rtc::RtpPacketizationConfig> PinnedConfig(uint32_t ssrc = 0x11223344, uint8_t payloadType = 96,
                                                                 uint32_t clockRate = 90000, uint16_t sequenceNumber = 1000,
                                                                 uint32_t timestamp = 5000) {
    // The CNAME is "cname-" plus the decimal SSRC, e.g. SSRC 9 gives "cname-9".
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "cname-" + std::to_string(ssrc), payloadType,
                                                                clockRate);
    config->sequenceNumber = sequenceNumber;
    // Current and start timestamps are set equal, so a new stream's elapsed time is zero.
    config->timestamp = config->startTimestamp = timestamp;
    return config;
}

inline binary Bytes(std::initializer_list<int> values) {
    binary out;
    for (int v : values) out.push_back(static_cast<byte>(v));
    return out;
}

// `size` bytes counting up from `first`, never 0 (so no start code hides in them).
inline binary Filler(size_t size, uint8_t first = 1) {
    binary out(size);
    // (first + i) % 255 runs from 0 to 254, so adding one gives values 1 to 255 cycling. With
    // first 1, the bytes are 2, 3, …, 255, 1, 2, ….
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<byte>(1 + (first + i) % 255);
    return out;
}

inline message_ptr Frame(binary data) { return rtc::make_message(std::move(data)); }
inline message_ptr Control(binary data) { return rtc::make_message(std::move(data), rtc::Message::Control); }

inline unsigned At(const binary& b, size_t i) { return std::to_integer<unsigned>(b.at(i)); }
// Big-endian: bytes 0x12 0x34 give 0x1234.
inline uint16_t Be16(const binary& b, size_t i) { return static_cast<uint16_t>(At(b, i) << 8 | At(b, i + 1)); }
inline uint32_t Be32(const binary& b, size_t i) { return static_cast<uint32_t>(Be16(b, i)) << 16 | Be16(b, i + 2); }

// The fields of a packet made by a packetizer: 12-byte header, no CSRC, no extension.
struct Rtp {
    explicit Rtp(const rtc::Message& m)
        : version(At(m, 0) >> 6), marker(At(m, 1) >> 7), payloadType(At(m, 1) & 0x7F), sequenceNumber(Be16(m, 2)),
          timestamp(Be32(m, 4)), ssrc(Be32(m, 8)), payload(m.begin() + 12, m.end()) {}
    unsigned version;
    bool marker;
    unsigned payloadType;
    uint16_t sequenceNumber;
    uint32_t timestamp;
    uint32_t ssrc;
    binary payload;
};

// What a handler emitted through its send function.
struct Sink {
    std::vector<message_ptr> sent;
    rtc::message_callback Callback() {
        // The lambda captures this, so the Sink must outlive every use of the callback.
        return [this](message_ptr m) { sent.push_back(std::move(m)); };
    }
};

// A generic NACK (RFC 4585 section 6.2.1) with the given (PID, BLP) entries.
inline binary Nack(uint32_t senderSsrc, uint32_t mediaSsrc, std::vector<std::pair<uint16_t, uint16_t>> entries) {
    // 12 bytes cover the common header, sender SSRC and media SSRC, then each entry adds a 4-byte
    // FCI.
    binary out(12 + 4 * entries.size());
    // RTCP lengths count 32-bit words minus one, so one entry (16 bytes) gives 3.
    const size_t words = out.size() / 4 - 1;
    // 0x81 means version 2 with FMT 1 (generic NACK), and 205 is transport-layer feedback.
    out[0] = byte{0x81};
    out[1] = byte{205};
    out[2] = static_cast<byte>(words >> 8);
    out[3] = static_cast<byte>(words);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<byte>(v >> (24 - 8 * i));
    };
    put32(4, senderSsrc);
    put32(8, mediaSsrc);
    // Each FCI holds the PID in its high 16 bits and the BLP in its low 16.
    for (size_t i = 0; i < entries.size(); ++i) put32(12 + 4 * i, uint32_t{entries[i].first} << 16 | entries[i].second);
    return out;
}

inline binary Concat(std::initializer_list<binary> parts) {
    binary out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace rtptest
