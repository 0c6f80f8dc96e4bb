#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::impl {

// A fresh self-signed ECDSA P-256 certificate for DTLS (RFC 8827: WebRTC
// peers authenticate by fingerprint, not by a chain).
class Certificate {
public:
    Certificate();
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return mX509; }
    EVP_PKEY* key() const { return mKey; }
    std::string fingerprint() const { return Fingerprint(mX509, "sha-256"); }

    // Upper-case hex pairs separated by colons (RFC 8122 section 5); empty for an
    // unknown algorithm.
    static std::string Fingerprint(X509* cert, const std::string& algorithm);

private:
    X509* mX509 = nullptr;
    EVP_PKEY* mKey = nullptr;
};

}  // namespace rtc::impl
