#pragma once

#include <mutex>

#include "rtc/Message.h"
#include "rtc/impl/DtlsTransport.h"
#include "rtc/impl/SrtpAeadSender.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::impl {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

// What a packet on the shared 5-tuple is, from its first bytes (RFC 7983 section 7):
//   0..3    STUN (consumed by libnice before us)
//   16..19  ZRTP          (unused)
//   20..63  DTLS
//   64..79  TURN channel  (consumed by libnice)
//   128..191 RTP or RTCP; RTCP when the second byte, marker bit included, is 192..223
//            (RFC 5761 section 4)
// Anything else, or too short to be what it claims, is Unknown and dropped.
PacketKind classifyPacket(const byte* data, size_t size);

// DTLS-SRTP (RFC 5764): SRTP keys come from the DTLS handshake; media and RTCP to the
// peer are protected here, RTCP from the peer is unprotected and handed up.
class DtlsSrtpTransport final : public DtlsTransport {
public:
    using PacketCallback = std::function<void(message_ptr rtcp)>;  // loop thread

    DtlsSrtpTransport(shared_ptr<IceTransport> lower, shared_ptr<Certificate> certificate,
                      string fingerprintAlgorithm, string fingerprint, bool isClient, StateCallback stateCallback,
                      PacketCallback rtcpCallback, std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
    ~DtlsSrtpTransport() override;

    // Any thread. Control messages are RTCP, everything else RTP. False when keys are not
    // ready yet or the packet is not one. RTP is protected in place, once: the message then
    // holds the packet as it went on the wire, and sending it again resends those bytes
    // (RFC 4585 retransmissions are the very packets sent before). RTCP is protected in a
    // buffer of its own.
    bool sendMedia(const message_ptr& message);
    // Any thread. The packets of one frame, in order: each run of RTP between RTCP packets
    // is protected in place under one lock and handed to ICE as one batch. False unless
    // every packet was sent.
    bool sendMedia(const message_vector& messages);
    bool srtpReady() const;
    // The negotiated SRTP protection profile's name, empty before the handshake.
    string profile() const;

    // Unprotected RTP from the peer goes here when set; otherwise it is dropped unread,
    // as a sending peer connection expects none. Set before start().
    void onRtp(PacketCallback callback) { mRtpCallback = std::move(callback); }

    // Without media the peer may leave SRTP out of the handshake; set before start().
    void setSrtpRequired(bool required) { mSrtpRequired = required; }

    // Packets protected and sent so far (for tests and statistics).
    uint64_t packetsSent() const;
    // Whether RTP batches go straight on the selected pair's socket (for tests).
    bool sendsDirectly() const { return lower().sendsDirectly(); }

private:
    void incoming(binary packet) override;
    bool postHandshake() override;
    // Caller holds mSrtpMutex.
    bool protectInPlace(Message& packet);
    bool sendRtcp(const Message& message);

    PacketCallback mPacketCallback;
    PacketCallback mRtpCallback;
    bool mSrtpRequired = true;
    mutable std::mutex mSrtpMutex;
    srtp_ctx_t* mOutbound = nullptr;  // guarded by mSrtpMutex; RTCP, and RTP without AEAD
    std::unique_ptr<SrtpAeadSender> mRtpSender;  // guarded by mSrtpMutex; RTP under AEAD
    uint64_t mPacketsSent = 0;        // guarded by mSrtpMutex
    string mProfile;                  // guarded by mSrtpMutex
    srtp_ctx_t* mInbound = nullptr;   // loop thread, set once under mSrtpMutex
};

}  // namespace rtc::impl
