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
// Packets are kept by reference, not copied. The transport protects each RTP packet in
// place once it has passed the chain, so what is kept, and resent, are the SRTP bytes
// that went on the wire: a retransmission costs neither a copy nor a second encryption.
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
    struct Entry {
        message_ptr packet;
        SSRC ssrc = 0;
        uint16_t sequenceNumber = 0;
    };

    void store(message_ptr packet, const RtpHeader& header);
    message_ptr find(SSRC ssrc, uint16_t sequenceNumber) const;

    const size_t mMaxSize;
    std::mutex mMutex;
    // Guarded by mMutex. A packet lives at its sequence number modulo the slot count
    // (a power of two, so the place survives the wrap of sequence numbers).
    std::vector<Entry> mSlots;
    uint16_t mNewest = 0;
    bool mEmpty = true;
};

}  // namespace rtc
