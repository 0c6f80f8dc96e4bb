#pragma once

#include <cstdint>

#include "rtc/RtpPacketizer.h"

// Head of the video chain for VP8: cuts each compressed frame into RTP payloads that
// begin with the one-octet VP8 payload descriptor (RFC 7741 section 4.2).
class Vp8RtpPacketizer : public rtc::RtpPacketizer {
public:
    explicit Vp8RtpPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig);

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

    // Largest payload produced, the descriptor included.
    const uint16_t maxPayloadSize = 1200;
};
