#pragma once

#include <cstdint>

#include <srtp2/srtp.h>

namespace testsrtp {

// An SRTP session of a user of libsrtp2 other than the transport (a host's own WebRTC
// stack), made and used straight through the library's API.
class Sender {
public:
    Sender() = default;
    ~Sender() {
        if (session) srtp_dealloc(session);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    srtp_err_status_t Create() {
        srtp_policy_t policy{};
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = ssrc_any_outbound;
        policy.key = key;
        policy.window_size = 128;
        srtp_t created = nullptr;
        const srtp_err_status_t status = srtp_create(&created, &policy);
        if (status == srtp_err_status_ok) {
            if (session) srtp_dealloc(session);
            session = created;
        }
        return status;
    }
    // Protects the next packet of the session.
    srtp_err_status_t Protect() {
        if (!session) return srtp_err_status_fail;
        unsigned char packet[12 + 160 + SRTP_MAX_TRAILER_LEN] = {0x80, 0};
        ++sequence;
        packet[2] = static_cast<unsigned char>(sequence >> 8);
        packet[3] = static_cast<unsigned char>(sequence);
        packet[11] = 7;  // SSRC
        int length = 12 + 160;
        return srtp_protect(session, packet, &length);
    }

private:
    unsigned char key[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    srtp_t session = nullptr;
    uint16_t sequence = 0;
};

}  // namespace testsrtp
