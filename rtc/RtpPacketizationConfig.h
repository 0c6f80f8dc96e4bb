#pragma once

#include <cstdint>

#include "rtc/Common.h"
#include "rtc/Rtp.h"

namespace rtc {

// What the RTP handlers of one outgoing stream share: its identity and its clock.
class RtpPacketizationConfig {
public:
    // Draws a random start time stamp and sequence number (RFC 3550 section 5.1). The
    // fields are plain, so a test pins them by assigning them. Throws rtc::Error for a
    // clock rate of 0.
    RtpPacketizationConfig(SSRC ssrc, string cname, uint8_t payloadType, uint32_t clockRate);
    RtpPacketizationConfig(const RtpPacketizationConfig&) = delete;
    RtpPacketizationConfig& operator=(const RtpPacketizationConfig&) = delete;

    SSRC ssrc;
    string cname;
    uint8_t payloadType;
    uint32_t clockRate;

    // The sending thread owns these: it sets `timestamp` before each send, the handlers
    // read it and take sequence numbers on that thread.
    uint16_t sequenceNumber;  // of the next packet
    uint32_t timestamp;       // of the next packets
    uint32_t startTimestamp;  // the stream's random clock offset

    // RTP time stamps count ticks of the clock modulo 2^32: seconds become the nearest
    // tick count, wrapped (negative values too); a value that is not finite becomes 0.
    static double getSecondsFromTimestamp(uint32_t timestamp, uint32_t clockRate);
    static uint32_t getTimestampFromSeconds(double seconds, uint32_t clockRate);

    double timestampToSeconds(uint32_t timestamp) const;
    uint32_t secondsToTimestamp(double seconds) const;
};

}  // namespace rtc
