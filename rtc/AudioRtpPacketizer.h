#pragma once

#include "rtc/RtpPacketizer.h"

namespace rtc {

// One RTP packet per audio frame handed to the track, as RFC 7587 section 4.2 carries
// Opus: the payload is the frame as it is.
template <unsigned DefaultClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr uint32_t ClockRate = DefaultClockRate;

    explicit AudioRtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig)
        : RtpPacketizer(std::move(rtpConfig)) {}

protected:
    using RtpPacketizer::packetize;
    // Audio sent without silence suppression leaves the marker at zero (RFC 3551 section
    // 4.1, to which RFC 7587 section 4.1 refers).
    message_ptr packetize(const Fragment& fragment, bool) override { return RtpPacketizer::packetize(fragment, false); }
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

}  // namespace rtc
