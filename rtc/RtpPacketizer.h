#pragma once

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

// Head of a track's chain: turns each frame handed to the track into RTP packets. Two
// steps: a fragmenter cuts the frame into payloads, `packetize` stamps a header on each.
class RtpPacketizer : public MediaHandler {
public:
    // Throws rtc::Error without a configuration.
    explicit RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig);
    ~RtpPacketizer() override;

    // Replaces each message that is not Control by the packets of its fragments, the last
    // one marked; Control messages keep their place, empty and null messages are dropped.
    void outgoing(message_vector& messages, const message_callback& send) override;

    const shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    // One RTP packet: the 12-byte header (version 2, the configuration's payload type,
    // SSRC and current time stamp, the next sequence number) and the payload. Runs on the
    // sending thread.
    virtual message_ptr packetize(shared_ptr<binary> payload, bool marker);

    // The payloads of one frame, in order; depends on nothing but the frame and the
    // packetizer's settings. By default the frame is one payload.
    virtual std::vector<binary> fragment(const binary& frame) const;
};

}  // namespace rtc
