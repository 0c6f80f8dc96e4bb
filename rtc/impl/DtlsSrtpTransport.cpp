/*
 * Protects outgoing RTP and RTCP with SRTP keys exported from the DTLS handshake, and unprotects
 * what the peer sends. postHandshake, run by the DTLS layer once the handshake completes, creates
 * the outbound and inbound libsrtp sessions; under AES-GCM it also creates an AEAD sender that
 * handles RTP. It publishes these together under mSrtpMutex. Senders protect under that mutex and
 * hand the bytes to the ICE transport outside it. incoming classifies each received packet by its
 * first bytes, passes DTLS to the record handling, and delivers unprotected RTCP and RTP to their
 * callbacks.
 */
#include "rtc/impl/DtlsSrtpTransport.h"

#include <cstring>

#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include "rtc/RtpPacketizer.h"
#include "rtc/impl/SrtpKeyingMaterial.h"

namespace rtc::impl {

// Checked at compile time so that the resize in protectInPlace stays within the room the
// packetizer leaves after each packet.
static_assert(RtpPacketizer::TrailerRoom >= SRTP_MAX_TRAILER_LEN,
              "packets are built with room for the SRTP trailer that srtp_protect may write");
static_assert(SrtpAeadSender::TagLength <= SRTP_MAX_TRAILER_LEN);

// Packets that are too short to hold a fixed header are Unknown. For example, first byte 128 with
// second byte 200 is RTCP when at least 8 octets are present, while second byte 96 is RTP only
// from 12 octets up.
PacketKind classifyPacket(const byte* data, size_t size) {
    if (size == 0) return PacketKind::Unknown;
    int first = std::to_integer<int>(data[0]);
    if (first <= 3) return PacketKind::Stun;
    if (first >= 20 && first <= 63) return PacketKind::Dtls;
    if (first >= 128 && first <= 191) {
        if (size < 2) return PacketKind::Unknown;
        int type = std::to_integer<int>(data[1]);
        if (type >= 192 && type <= 223) return size >= 8 ? PacketKind::Rtcp : PacketKind::Unknown;
        return size >= 12 ? PacketKind::Rtp : PacketKind::Unknown;
    }
    return PacketKind::Unknown;
}

DtlsSrtpTransport::DtlsSrtpTransport(shared_ptr<IceTransport> lower, shared_ptr<Certificate> certificate,
                                     string fingerprintAlgorithm, string fingerprint, bool isClient,
                                     StateCallback stateCallback, PacketCallback rtcpCallback,
                                     std::chrono::milliseconds handshakeTimeout)
    : DtlsTransport(std::move(lower), std::move(certificate), std::move(fingerprintAlgorithm),
                    std::move(fingerprint), isClient, std::move(stateCallback), handshakeTimeout),
      mPacketCallback(std::move(rtcpCallback)) {}

// Both sessions stay null until postHandshake succeeds, so a transport that never finished the
// handshake frees nothing here.
DtlsSrtpTransport::~DtlsSrtpTransport() {
    if (mOutbound) srtp_dealloc(mOutbound);
    if (mInbound) srtp_dealloc(mInbound);
}

bool DtlsSrtpTransport::srtpReady() const {
    std::lock_guard lock(mSrtpMutex);
    return mOutbound != nullptr;
}

uint64_t DtlsSrtpTransport::packetsSent() const {
    std::lock_guard lock(mSrtpMutex);
    return mPacketsSent;
}

bool DtlsSrtpTransport::postHandshake() {
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl());
    // When no SRTP profile was negotiated, the handshake succeeds only if SRTP was not required.
    if (!profile) return !mSrtpRequired;
    const bool gcm = profile->id == SRTP_AEAD_AES_128_GCM;
    // Only the two profiles offered in the constructor are accepted; anything else fails the
    // handshake.
    if (!gcm && profile->id != SRTP_AES128_CM_SHA1_80) return false;
    const SrtpProfile srtpProfile = gcm ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
    // The buffer is sized for the largest salt; srtpKeyingMaterialLength gives the number of
    // octets this profile actually uses.
    unsigned char material[2 * (SrtpMasterKeys::KeyLength + SrtpMasterKeys::MaxSaltLength)];
    static const char label[] = "EXTRACTOR-dtls_srtp";
    // The RFC 5764 exporter label is used with no context value; sizeof label - 1 leaves out the
    // terminating zero.
    if (SSL_export_keying_material(ssl(), material, srtpKeyingMaterialLength(srtpProfile), label, sizeof label - 1,
                                   nullptr, 0, 0) != 1)
        return false;
    // The exported material is split into this side's and the peer's key and salt according to the
    // DTLS role.
    SrtpMasterKeys keys = splitSrtpKeyingMaterial(material, srtpProfile, isClient());

    constexpr size_t ReplayWindow = 1024;
    // RTP and RTCP use the same suite. The any-outbound and any-inbound SSRC types let every
    // stream share one session without per-SSRC set-up.
    auto makePolicy = [gcm](unsigned char* key, srtp_ssrc_type_t type) {
        srtp_policy_t policy{};
        if (gcm) {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        } else {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        }
        policy.ssrc.type = type;
        policy.key = key;
        policy.window_size = ReplayWindow;
        // Retransmissions answer NACKs with the very packets sent before (RFC 4585).
        policy.allow_repeat_tx = 1;
        return policy;
    };
    srtp_policy_t out = makePolicy(keys.local.data(), ssrc_any_outbound);
    srtp_policy_t in = makePolicy(keys.remote.data(), ssrc_any_inbound);
    std::unique_ptr<SrtpAeadSender> rtpSender;
    // Under GCM, RTP is protected by the AEAD sender using the local key and the salt that follows
    // it; the libsrtp outbound session still protects RTCP.
    if (gcm) {
        rtpSender = std::make_unique<SrtpAeadSender>(keys.local.data(), keys.local.data() + SrtpMasterKeys::KeyLength,
                                                     ReplayWindow);
        if (!rtpSender->valid()) return false;
    }
    srtp_t outbound = nullptr;
    srtp_t inbound = nullptr;
    // Both sessions are built before the lock is taken. If the second one fails, the first is
    // freed so that the members stay null.
    if (srtp_create(&outbound, &out) != srtp_err_status_ok) return false;
    if (srtp_create(&inbound, &in) != srtp_err_status_ok) {
        srtp_dealloc(outbound);
        return false;
    }
    // All keys are published in one critical section, so any sender sees either no keys or a
    // complete set.
    std::lock_guard lock(mSrtpMutex);
    mOutbound = outbound;
    mInbound = inbound;
    mRtpSender = std::move(rtpSender);
    mProfile = gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
    return true;
}

string DtlsSrtpTransport::profile() const {
    std::lock_guard lock(mSrtpMutex);
    return mProfile;
}

bool DtlsSrtpTransport::protectInPlace(Message& packet) {
    // The message already holds its wire bytes, so a retransmission sends them unchanged without
    // protecting them again.
    if (packet.wireReady) return true;
    const size_t size = packet.size();
    // Within the packet's capacity when the packetizer built it: AES-GCM appends its tag,
    // libsrtp2 may write up to SRTP_MAX_TRAILER_LEN octets after the packet.
    packet.resize(size + (mRtpSender ? SrtpAeadSender::TagLength : SRTP_MAX_TRAILER_LEN));
    // A length of 0 means failure for both paths: the AEAD sender's return value, and srtp_protect
    // when it does not return OK.
    size_t length = 0;
    if (mRtpSender) {
        length = mRtpSender->protect(packet.data(), size, packet.size());
    } else {
        int protectedLength = static_cast<int>(size);
        if (srtp_protect(mOutbound, packet.data(), &protectedLength) == srtp_err_status_ok)
            length = static_cast<size_t>(protectedLength);
    }
    // On failure the packet is trimmed back to its plaintext length and stays unprotected.
    if (length == 0) {
        packet.resize(size);
        return false;
    }
    packet.resize(length);
    packet.wireReady = true;
    // Counts only packets that were protected successfully.
    ++mPacketsSent;
    return true;
}

bool DtlsSrtpTransport::sendRtcp(const Message& message) {
    // srtp_protect_rtcp() writes the SRTCP index and tag after the packet.
    binary buffer(message.size() + SRTP_MAX_TRAILER_LEN + 4);
    // RTCP is copied because the message is const; the copy leaves the caller's bytes unprotected.
    std::memcpy(buffer.data(), message.data(), message.size());
    int size = static_cast<int>(message.size());
    {
        std::lock_guard lock(mSrtpMutex);
        // Before the handshake there are no keys, so the packet is refused.
        if (!mOutbound) return false;
        if (srtp_protect_rtcp(mOutbound, buffer.data(), &size) != srtp_err_status_ok) return false;
        ++mPacketsSent;
    }
    // The protected copy is local, so it is sent after the lock is released.
    return lower().send(buffer.data(), static_cast<size_t>(size));
}

bool DtlsSrtpTransport::sendMedia(const message_ptr& message) {
    if (!message) return false;
    // A control message is sent only if its bytes classify as RTCP; otherwise the call returns
    // false.
    if (message->type == Message::Control)
        return classifyPacket(message->data(), message->size()) == PacketKind::Rtcp && sendRtcp(*message);
    {
        // A NACK may ask for a packet that its sending thread is still protecting: the
        // packet is read only under the lock until it is protected.
        std::lock_guard lock(mSrtpMutex);
        // A failure here leaves the message unprotected and unsent.
        if (!mOutbound || classifyPacket(message->data(), message->size()) != PacketKind::Rtp ||
            !protectInPlace(*message))
            return false;
    }
    // Protected bytes never change again, so they are read without the lock.
    return lower().send(message->data(), message->size());
}

// Splits the vector into runs of non-null, non-control messages, which are sent as batches. Each
// null or control message goes alone through the single-message overload. For example, [rtp, rtp,
// rtcp, rtp] gives a batch of two, the RTCP packet alone, then a batch of one.
bool DtlsSrtpTransport::sendMedia(const message_vector& messages) {
    bool all = true;
    std::vector<Datagram> datagrams;
    for (size_t at = 0; at < messages.size();) {
        if (!messages[at] || messages[at]->type == Message::Control) {
            all = sendMedia(messages[at]) && all;
            ++at;
            continue;
        }
        const size_t begin = at;
        while (at < messages.size() && messages[at] && messages[at]->type != Message::Control) ++at;
        // The vector is reused across runs; the datagrams point into message buffers that the
        // messages vector keeps alive until the send returns.
        datagrams.clear();
        datagrams.reserve(at - begin);
        {
            std::lock_guard lock(mSrtpMutex);
            // Without keys the call returns false at once, and the remaining messages are not
            // attempted.
            if (!mOutbound) return false;
            for (size_t i = begin; i < at; ++i) {
                Message& packet = *messages[i];
                // A packet that is not RTP or fails protection is left out of the batch; the rest
                // of the run is still sent.
                if (classifyPacket(packet.data(), packet.size()) != PacketKind::Rtp || !protectInPlace(packet)) {
                    all = false;
                    continue;
                }
                datagrams.push_back(Datagram{packet.data(), packet.size()});
            }
        }
        // The ICE transport reports how many datagrams it sent; any shortfall makes the result
        // false.
        if (lower().send(datagrams.data(), datagrams.size()) != datagrams.size()) all = false;
    }
    return all;
}

void DtlsSrtpTransport::incoming(binary packet) {
    // The switch runs on the loop thread, which is the only thread that reads mInbound after it is
    // set.
    switch (classifyPacket(packet.data(), packet.size())) {
    case PacketKind::Dtls:
        handleRecords(packet.data(), packet.size());
        break;
    case PacketKind::Rtcp: {
        if (!mInbound) break;  // before the handshake: nothing to decrypt with
        int size = static_cast<int>(packet.size());
        // A packet that fails authentication or the replay check is dropped without notice.
        if (srtp_unprotect_rtcp(mInbound, packet.data(), &size) != srtp_err_status_ok) break;
        packet.resize(static_cast<size_t>(size));
        if (mPacketCallback) mPacketCallback(make_message(std::move(packet), Message::Control));
        break;
    }
    case PacketKind::Rtp: {
        // Without a callback, RTP is dropped before any decryption work.
        if (!mInbound || !mRtpCallback) break;
        int size = static_cast<int>(packet.size());
        if (srtp_unprotect(mInbound, packet.data(), &size) != srtp_err_status_ok) break;
        packet.resize(static_cast<size_t>(size));
        mRtpCallback(make_message(std::move(packet)));
        break;
    }
    default:
        break;  // we only send media; STUN is libnice's, the rest is garbage
    }
}

}  // namespace rtc::impl
