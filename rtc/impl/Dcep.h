#pragma once

#include "rtc/Common.h"

namespace rtc::impl::dcep {

// The Data Channel Establishment Protocol (RFC 8832), carried on PPID 50.
enum MessageType : uint8_t { Ack = 0x02, Open = 0x03 };

// RFC 8832 section 5.1: DATA_CHANNEL_RELIABLE, the only channel type we open.
constexpr uint8_t kReliable = 0x00;
// RFC 8832 section 5.1: the "normal" priority of RFC 8831 section 6.4.
constexpr uint16_t kNormalPriority = 256;

struct OpenRequest {
    uint8_t channelType = kReliable;
    uint16_t priority = kNormalPriority;
    uint32_t reliabilityParameter = 0;
    string label;
    string protocol;
};

binary encodeOpen(const OpenRequest& request);
binary encodeAck();

// The message type of a control message, or nothing for an empty one.
optional<uint8_t> messageType(const binary& message);
// A DATA_CHANNEL_OPEN, or nothing when the message is not a well-formed one.
optional<OpenRequest> parseOpen(const binary& message);

}  // namespace rtc::impl::dcep
