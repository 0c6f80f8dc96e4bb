#include "rtc/impl/SrtpAeadSender.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace rtc::impl {

namespace {

constexpr uint8_t LabelRtpKey = 0x00;
constexpr uint8_t LabelRtpSalt = 0x02;
constexpr size_t FixedHeaderSize = 12;
constexpr int64_t SequenceMedian = 1 << 15;
constexpr int64_t SequenceSpace = 1 << 16;

// The AES-CM key derivation (RFC 3711 section 4.3) with a key derivation rate of 0: the
// keystream under the master key, from the master salt with the label at octet 7. The
// 12-octet AEAD salt is padded with zeros to AES-CM's 14, as libsrtp2 pads it.
bool Derive(const unsigned char* masterKey, const unsigned char* masterSalt, uint8_t label, unsigned char* out,
            int length) {
    unsigned char iv[16] = {};
    std::memcpy(iv, masterSalt, SrtpAeadSender::MasterSaltLength);
    iv[7] ^= label;
    static const unsigned char zeros[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok = context != nullptr && length <= int(sizeof zeros) &&
                    EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, masterKey, iv) == 1 &&
                    EVP_EncryptUpdate(context, out, &written, zeros, length) == 1 && written == length;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

uint32_t ReadU32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

SrtpAeadSender::SrtpAeadSender(const unsigned char* masterKey, const unsigned char* masterSalt, size_t replayWindow)
    : mReplayWindow(int64_t(replayWindow)) {
    unsigned char key[MasterKeyLength];
    const bool derived = Derive(masterKey, masterSalt, LabelRtpKey, key, MasterKeyLength) &&
                         Derive(masterKey, masterSalt, LabelRtpSalt, mSalt, MasterSaltLength);
    EVP_CIPHER_CTX* context = derived ? EVP_CIPHER_CTX_new() : nullptr;
    if (context != nullptr && EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1) {
        mContext = context;
    } else {
        EVP_CIPHER_CTX_free(context);
    }
    OPENSSL_cleanse(key, sizeof key);
}

SrtpAeadSender::~SrtpAeadSender() {
    EVP_CIPHER_CTX_free(mContext);
    OPENSSL_cleanse(mSalt, sizeof mSalt);
}

// libsrtp2's estimate for a sender: while the highest index is within the first half of
// the sequence space the rollover counter is taken to be 0, so that a first sequence
// number above the median is not read as one from before a wrap.
uint64_t SrtpAeadSender::estimate(uint64_t highest, uint16_t sequence, int64_t& delta) {
    if (highest <= uint64_t(SequenceMedian)) {
        delta = int64_t(sequence) - int64_t(highest);
        return sequence;
    }
    const auto roc = int64_t(highest >> 16);
    const auto last = int64_t(highest & 0xFFFF);
    int64_t guessRoc = roc;
    delta = int64_t(sequence) - last;
    if (last < SequenceMedian) {
        if (delta > SequenceMedian) {
            guessRoc = roc - 1;
            delta -= SequenceSpace;
        }
    } else if (last - SequenceMedian > int64_t(sequence)) {
        guessRoc = roc + 1;
        delta += SequenceSpace;
    }
    return uint64_t(uint32_t(guessRoc)) << 16 | sequence;
}

size_t SrtpAeadSender::protect(byte* packet, size_t size, size_t capacity) {
    auto* p = reinterpret_cast<unsigned char*>(packet);
    if (mContext == nullptr || p == nullptr || size < FixedHeaderSize || capacity < size + TagLength ||
        (p[0] >> 6) != 2)
        return 0;
    // The header, CSRCs and extension included, is authenticated but not encrypted.
    size_t header = FixedHeaderSize + 4 * size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (size < header + 4) return 0;
        header += 4 + 4 * (size_t(p[header + 2]) << 8 | p[header + 3]);
    }
    if (header > size) return 0;

    const auto sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
    const uint32_t ssrc = ReadU32(p + 8);
    auto stream = std::find_if(mStreams.begin(), mStreams.end(), [&](const Stream& s) { return s.ssrc == ssrc; });
    if (stream == mStreams.end()) stream = mStreams.insert(mStreams.end(), Stream{ssrc, 0});
    int64_t delta = 0;
    const uint64_t index = estimate(stream->index, sequence, delta);
    if (delta <= -mReplayWindow) return 0;

    // RFC 7714 section 8.1: 00 00 || SSRC || ROC || SEQ, XOR the session salt.
    const auto roc = uint32_t(index >> 16);
    unsigned char iv[MasterSaltLength] = {};
    std::memcpy(iv + 2, p + 8, 4);
    iv[6] = uint8_t(roc >> 24);
    iv[7] = uint8_t(roc >> 16);
    iv[8] = uint8_t(roc >> 8);
    iv[9] = uint8_t(roc);
    iv[10] = p[2];
    iv[11] = p[3];
    for (size_t i = 0; i < sizeof iv; ++i) iv[i] ^= mSalt[i];

    int written = 0;
    const int payload = int(size - header);
    if (EVP_EncryptInit_ex(mContext, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(mContext, nullptr, &written, p, int(header)) != 1 ||
        (payload > 0 && EVP_EncryptUpdate(mContext, p + header, &written, p + header, payload) != 1) ||
        EVP_EncryptFinal_ex(mContext, p + size, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(mContext, EVP_CTRL_AEAD_GET_TAG, int(TagLength), p + size) != 1)
        return 0;
    if (delta > 0) stream->index = index;
    return size + TagLength;
}

}  // namespace rtc::impl
