#pragma once

#include <array>

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

namespace impl {
class PacketSlabs;
struct PacketSlab;
}  // namespace impl

// Head of a track's chain: turns each frame handed to the track into RTP packets. Two
// steps: a fragmenter says how the frame is cut into payloads, `packetize` builds each
// packet from its header and its part of the frame, in one buffer that leaves room for
// the transport to protect it in place. The packets of one call are made in one slab that
// is reused once all of them are let go, so that sending allocates nothing per packet.
class RtpPacketizer : public MediaHandler {
public:
    // Octets left free after each packet for the SRTP authentication tag and MKI, which the
    // transport appends in place (RFC 3711 section 3.1).
    static constexpr size_t TrailerRoom = 148;

    // One RTP payload of a frame: a payload header of its own (up to two octets), then
    // `size` octets of the frame from `data` on.
    struct Fragment {
        std::array<byte, 2> prefix{};
        size_t prefixSize = 0;
        const byte* data = nullptr;
        size_t size = 0;
    };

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
    // sending thread. The payload's bytes are copied once, into the packet: the call's slab
    // inside `outgoing`, a buffer of its own outside it.
    virtual message_ptr packetize(shared_ptr<binary> payload, bool marker);
    virtual message_ptr packetize(const Fragment& fragment, bool marker);

    // The payloads of one frame, in order, pointing into the frame; depends on nothing but
    // the frame and the packetizer's settings. By default the frame is one payload.
    virtual std::vector<Fragment> fragment(const binary& frame) const;

private:
    const shared_ptr<impl::PacketSlabs> mSlabs;
    // The sending thread's, during `outgoing`: the slab of the call's packets and its next
    // free packet.
    shared_ptr<impl::PacketSlab> mSlab;
    size_t mSlabNext = 0;
};

}  // namespace rtc
