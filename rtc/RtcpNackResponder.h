#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "rtc/MediaHandler.h"
#include "rtc/Rtp.h"

namespace rtc {

// Keeps the last packets sent and sends them again when the peer reports them lost with
// a generic NACK (RFC 4585 section 6.2.1). Packets are resent unchanged, with their own
// SSRC and sequence number.
//
// What is kept, and resent, are the SRTP bytes that went on the wire: the transport protects
// each RTP packet in place once it has passed the chain, so the packets of a send are held
// as they are until the next send, then copied into slots made once. A retransmission costs
// no second encryption, and keeping a packet no allocation, while the packetizer reuses the
// packets' own memory for the frames after.
class RtcpNackResponder final : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;

    // Keeps up to `maxSize` packets, at most 65536 (the sequence number space).
    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    // Answers the NACKs in incoming RTCP through `send`; the messages pass on unchanged.
    // Runs on the transport's receive thread.
    void incoming(message_vector& messages, const message_callback& send) override;
    // Keeps every outgoing RTP packet. Runs on the sending thread.
    void outgoing(message_vector& messages, const message_callback& send) override;

private:
    // A packet of an earlier send: its bytes as they left.
    struct Slot {
        binary bytes;  // its buffer is kept from packet to packet
        SSRC ssrc = 0;
        uint16_t sequenceNumber = 0;
        bool wireReady = false;
        bool filled = false;
    };
    // A packet of the last send, as the transport holds it.
    struct Sent {
        message_ptr packet;
        SSRC ssrc = 0;
        uint16_t sequenceNumber = 0;
    };

    // Copies the last send's packets into their slots; caller holds mMutex.
    void keepLastSend();
    message_ptr find(SSRC ssrc, uint16_t sequenceNumber) const;

    const size_t mMaxSize;
    // All guarded by mMutex, which an answer holds while it sends: a packet of the last send
    // may still be protected in place by the transport meanwhile, so it is copied only when
    // no answer is using it. A packet lives at its sequence number modulo the slot count (a
    // power of two, so the place survives the wrap of sequence numbers).
    std::mutex mMutex;
    std::vector<Slot> mSlots;
    std::vector<Sent> mLastSend;
    uint16_t mNewest = 0;
    bool mEmpty = true;
};

}  // namespace rtc
