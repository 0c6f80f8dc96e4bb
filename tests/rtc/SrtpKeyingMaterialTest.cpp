// Which octets of the DTLS-SRTP exporter's output key what (RFC 5764 section 4.2): both
// ends of a connection in this process would agree on a swapped layout, a browser would not.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/impl/SrtpKeyingMaterial.h"

namespace {

using rtc::impl::SrtpMasterKeys;
using rtc::impl::SrtpProfile;

std::string Hex(const unsigned char* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

TEST(SrtpKeyingMaterial, KeysAndSaltsForEachRoleAndProfile) {
    struct Row {
        const char* name;
        SrtpProfile profile;
        bool isClient;
        size_t materialLength;
        size_t saltLength;
        // Master key then master salt, in hex.
        std::string local;
        std::string remote;
    };
    // The exporter's output is the octets 0, 1, 2, ... in each row.
    const std::string clientKey = "000102030405060708090a0b0c0d0e0f";
    const std::string serverKey = "101112131415161718191a1b1c1d1e1f";
    const std::string cmClientSalt = "202122232425262728292a2b2c2d";
    const std::string cmServerSalt = "2e2f303132333435363738393a3b";
    const std::string gcmClientSalt = "202122232425262728292a2b";
    const std::string gcmServerSalt = "2c2d2e2f3031323334353637";
    const Row rows[] = {
        {"AES-CM, DTLS client", SrtpProfile::Aes128CmSha1_80, true, 60, 14, clientKey + cmClientSalt,
         serverKey + cmServerSalt},
        {"AES-CM, DTLS server", SrtpProfile::Aes128CmSha1_80, false, 60, 14, serverKey + cmServerSalt,
         clientKey + cmClientSalt},
        {"AES-GCM, DTLS client", SrtpProfile::AeadAes128Gcm, true, 56, 12, clientKey + gcmClientSalt,
         serverKey + gcmServerSalt},
        {"AES-GCM, DTLS server", SrtpProfile::AeadAes128Gcm, false, 56, 12, serverKey + gcmServerSalt,
         clientKey + gcmClientSalt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(rtc::impl::srtpKeyingMaterialLength(row.profile), row.materialLength);
        // Exactly as long as asked for, so that a read past it is caught under AddressSanitizer.
        std::vector<unsigned char> material(row.materialLength);
        for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<unsigned char>(i);
        const SrtpMasterKeys keys = rtc::impl::splitSrtpKeyingMaterial(material.data(), row.profile, row.isClient);
        EXPECT_EQ(keys.saltLength, row.saltLength);
        EXPECT_EQ(Hex(keys.local.data(), SrtpMasterKeys::KeyLength + keys.saltLength), row.local);
        EXPECT_EQ(Hex(keys.remote.data(), SrtpMasterKeys::KeyLength + keys.saltLength), row.remote);
    }
}

}  // namespace
