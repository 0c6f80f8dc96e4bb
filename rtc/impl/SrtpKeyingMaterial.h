#pragma once

#include <array>
#include <cstddef>

namespace rtc::impl {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// The SRTP master keys of one DTLS-SRTP association, each master key followed by its
// master salt as libsrtp2 takes them: `local` protects what we send, `remote` what the
// peer sends.
struct SrtpMasterKeys {
    static constexpr size_t KeyLength = 16;  // AES-128, both profiles
    static constexpr size_t MaxSaltLength = 14;

    size_t saltLength = 0;
    std::array<unsigned char, KeyLength + MaxSaltLength> local{};
    std::array<unsigned char, KeyLength + MaxSaltLength> remote{};
};

// Salt length of the profile: 14 octets for AES-CM (RFC 3711), 12 for AES-GCM (RFC 7714).
size_t srtpSaltLength(SrtpProfile profile);
// Octets to take from the "EXTRACTOR-dtls_srtp" exporter: two keys and two salts.
size_t srtpKeyingMaterialLength(SrtpProfile profile);

// Splits the exporter's output (srtpKeyingMaterialLength octets) into our keys and the
// peer's: the DTLS client's are the first of each pair (RFC 5764 section 4.2).
SrtpMasterKeys splitSrtpKeyingMaterial(const unsigned char* material, SrtpProfile profile, bool isClient);

}  // namespace rtc::impl
