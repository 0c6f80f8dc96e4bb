/*
 * Makes a fresh self-signed P-256 key and certificate for DTLS and turns certificate digests into
 * fingerprint text. The constructor chains its OpenSSL steps into one flag, so any failed step
 * frees the key and certificate and then throws. Fingerprint is static and works on any
 * certificate.
 */
#include "rtc/impl/Certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

#include "rtc/Common.h"

namespace rtc::impl {

Certificate::Certificate() {
    mKey = EVP_EC_gen("P-256");
    if (!mKey) throw Error("DTLS key generation failed");
    mX509 = X509_new();
    X509_NAME* name = X509_NAME_new();
    BIGNUM* serial = BN_new();
    // 63 random bits keep the serial positive. Version value 2 means X.509 v3. Validity starts an
    // hour back and lasts 30 days. Subject and issuer are the same name.
    bool ok = mX509 && name && serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(mX509)) && X509_set_version(mX509, 2) &&
              X509_gmtime_adj(X509_getm_notBefore(mX509), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(mX509), 30L * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0) &&
              X509_set_subject_name(mX509, name) && X509_set_issuer_name(mX509, name) &&
              X509_set_pubkey(mX509, mKey) && X509_sign(mX509, mKey, EVP_sha256()) > 0;
    // These temporaries are freed whether or not the chain succeeded.
    BN_free(serial);
    X509_NAME_free(name);
    if (!ok) {
        X509_free(mX509);
        EVP_PKEY_free(mKey);
        throw Error("DTLS certificate generation failed");
    }
}

Certificate::~Certificate() {
    X509_free(mX509);
    EVP_PKEY_free(mKey);
}

std::string Certificate::Fingerprint(X509* cert, const std::string& algorithm) {
    std::string name;
    // Hyphens are dropped and letters lowered, so "SHA-256" becomes "sha256". An unmatched name
    // leaves md null and gives an empty result.
    for (char c : algorithm)
        if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const EVP_MD* md = nullptr;
    if (name == "sha1") md = EVP_sha1();
    else if (name == "sha224") md = EVP_sha224();
    else if (name == "sha256") md = EVP_sha256();
    else if (name == "sha384") md = EVP_sha384();
    else if (name == "sha512") md = EVP_sha512();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!cert || !md || !X509_digest(cert, md, digest, &size)) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    // Each byte becomes two hex digits, with colons between bytes: bytes 0x0A 0xFF give "0A:FF". A
    // SHA-256 digest gives 95 characters.
    for (unsigned int i = 0; i < size; ++i) {
        if (i) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace rtc::impl
