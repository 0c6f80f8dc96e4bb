/*
 * Sizes and splits the keying material exported for DTLS-SRTP, with the salt length chosen by
 * profile. splitSrtpKeyingMaterial copies one key and one salt into each of local and remote,
 * taking the client's or the server's by isClient.
 */
#include "rtc/impl/SrtpKeyingMaterial.h"

#include <cstring>

#include <srtp2/srtp.h>

namespace rtc::impl {

static_assert(SrtpMasterKeys::KeyLength == SRTP_AES_128_KEY_LEN);
// The arrays leave MaxSaltLength octets for the salt, so either profile's salt fits.
static_assert(SrtpMasterKeys::MaxSaltLength == SRTP_SALT_LEN && SRTP_AEAD_SALT_LEN <= SRTP_SALT_LEN);

size_t srtpSaltLength(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? SRTP_AEAD_SALT_LEN : SRTP_SALT_LEN;
}

// AES-CM takes 2 * (16 + 14) = 60 octets; AES-GCM takes 2 * (16 + 12) = 56.
size_t srtpKeyingMaterialLength(SrtpProfile profile) {
    return 2 * (SrtpMasterKeys::KeyLength + srtpSaltLength(profile));
}

SrtpMasterKeys splitSrtpKeyingMaterial(const unsigned char* material, SrtpProfile profile, bool isClient) {
    constexpr size_t keyLength = SrtpMasterKeys::KeyLength;
    SrtpMasterKeys keys;
    keys.saltLength = srtpSaltLength(profile);
    // client_write_SRTP_master_key, server_write_SRTP_master_key, client_write_SRTP_master_salt,
    // server_write_SRTP_master_salt
    const unsigned char* clientKey = material;
    const unsigned char* serverKey = material + keyLength;
    const unsigned char* clientSalt = material + 2 * keyLength;
    // serverSalt follows clientSalt by the profile's salt length, not by MaxSaltLength: with GCM
    // it starts at 32 + 12 = 44.
    const unsigned char* serverSalt = clientSalt + keys.saltLength;
    auto join = [&](unsigned char* out, const unsigned char* key, const unsigned char* salt) {
        std::memcpy(out, key, keyLength);
        std::memcpy(out + keyLength, salt, keys.saltLength);
    };
    join(keys.local.data(), isClient ? clientKey : serverKey, isClient ? clientSalt : serverSalt);
    join(keys.remote.data(), isClient ? serverKey : clientKey, isClient ? serverSalt : clientSalt);
    return keys;
}

}  // namespace rtc::impl
