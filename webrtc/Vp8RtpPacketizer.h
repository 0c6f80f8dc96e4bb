#pragma once

#include <cstdint>
#include <vector>

#include "rtc/RtpPacketizer.h"

// Head of the video chain for VP8: cuts each compressed frame into RTP payloads that
// begin with the one-octet VP8 payload descriptor (RFC 7741 section 4.2).
class Vp8RtpPacketizer : public rtc::RtpPacketizer {
public:
    explicit Vp8RtpPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig);

    // Largest payload produced, the descriptor included.
    const uint16_t maxPayloadSize = 1200;

protected:
    // Equal chunks of the frame, without regard to its partitions, each behind its descriptor.
    std::vector<Fragment> fragment(const rtc::binary& frame) const override;
};
