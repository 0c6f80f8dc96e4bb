#pragma once

#include <cstddef>

#include "rtc/Common.h"

namespace sessiontest {

// The RTP payload of a packet, past the fixed header, the CSRCs and any extension
// (RFC 3550 section 5.1); false when the packet is too short to hold one.
inline bool RtpPayload(const rtc::binary& packet, const std::byte*& payload, size_t& size) {
    if (packet.size() < 12) return false;
    const auto byte = [&](size_t i) { return std::to_integer<unsigned>(packet[i]); };
    size_t at = 12 + 4 * (byte(0) & 0x0F);
    if (byte(0) & 0x10) {
        if (packet.size() < at + 4) return false;
        at += 4 + 4 * (byte(at + 2) << 8 | byte(at + 3));
    }
    if (packet.size() <= at) return false;
    payload = packet.data() + at;
    size = packet.size() - at;
    return true;
}

}  // namespace sessiontest
