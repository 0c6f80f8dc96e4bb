#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/Common.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace rtc::impl {

// Outbound SRTP for the AEAD_AES_128_GCM profile (RFC 7714), RTP only. libsrtp2 as Debian
// builds it runs each packet through a fresh NSS cipher context, locks and allocations
// included; on the media path that was half of what a packet cost. Here one OpenSSL
// context is keyed once and each packet only gets its IV. The wire format, the key
// derivation and the rollover counter's estimate are libsrtp2's, so that a peer cannot
// tell the two apart; RTCP stays with libsrtp2.
//
// Not thread-safe: the caller serializes protect().
class SrtpAeadSender {
public:
    static constexpr size_t MasterKeyLength = 16;
    static constexpr size_t MasterSaltLength = 12;
    static constexpr size_t TagLength = 16;

    // The master key and salt as DTLS exported them; valid() tells whether the cipher was
    // set up. The session key lives only inside the cipher context.
    SrtpAeadSender(const unsigned char* masterKey, const unsigned char* masterSalt, size_t replayWindow);
    ~SrtpAeadSender();
    SrtpAeadSender(const SrtpAeadSender&) = delete;
    SrtpAeadSender& operator=(const SrtpAeadSender&) = delete;

    bool valid() const { return mContext != nullptr; }

    // Encrypts the payload of the RTP packet of `size` bytes at `packet` in place and
    // appends the tag; `capacity` must leave TagLength bytes after it. Returns the protected
    // size, or 0 for a malformed packet or one older than the replay window (as libsrtp2
    // refuses it; a repeat within the window is sent again, as retransmissions are).
    size_t protect(byte* packet, size_t size, size_t capacity);

private:
    // Each SSRC's highest packet index (ROC << 16 | SEQ).
    struct Stream {
        uint32_t ssrc;
        uint64_t index;
    };
    // The packet index that `sequence` most likely stands for, and its distance from the
    // stream's highest (RFC 3711 section 3.3.1).
    static uint64_t estimate(uint64_t highest, uint16_t sequence, int64_t& delta);

    EVP_CIPHER_CTX* mContext = nullptr;
    unsigned char mSalt[MasterSaltLength] = {};
    const int64_t mReplayWindow;
    std::vector<Stream> mStreams;
};

}  // namespace rtc::impl
