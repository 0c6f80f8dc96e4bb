// The AEAD sender must put on the wire exactly what libsrtp2 would: peers decrypt with
// libsrtp2 (Chromium) or their own RFC 7714 code, so every byte is checked against
// libsrtp2's own protection of the same packets, and libsrtp2's receiver must accept them.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/impl/Init.h"
#include "rtc/impl/SrtpAeadSender.h"

namespace {

using rtc::byte;
using rtc::impl::SrtpAeadSender;

constexpr size_t kWindow = 1024;

struct Packet {
    uint32_t ssrc;
    uint16_t sequence;
    uint8_t csrcs = 0;
    uint16_t extensionWords = 0;  // 0: no extension
    size_t payload = 100;
};

std::vector<byte> Build(const Packet& p, size_t room) {
    std::vector<byte> bytes;
    auto put = [&](uint8_t b) { bytes.push_back(byte{b}); };
    put(uint8_t(0x80 | (p.extensionWords ? 0x10 : 0) | p.csrcs));
    put(96);
    put(uint8_t(p.sequence >> 8));
    put(uint8_t(p.sequence));
    for (int i = 0; i < 4; ++i) put(uint8_t(0x10 + i));  // timestamp
    for (int shift = 24; shift >= 0; shift -= 8) put(uint8_t(p.ssrc >> shift));
    for (int i = 0; i < 4 * p.csrcs; ++i) put(uint8_t(0xC0 + i));
    if (p.extensionWords) {
        put(0xBE);
        put(0xDE);
        put(uint8_t(p.extensionWords >> 8));
        put(uint8_t(p.extensionWords));
        for (int i = 0; i < 4 * p.extensionWords; ++i) put(uint8_t(0xE0 + i));
    }
    for (size_t i = 0; i < p.payload; ++i) put(uint8_t(p.sequence * 7 + i));
    bytes.reserve(bytes.size() + room);
    return bytes;
}

class SrtpAeadSenderTest : public ::testing::Test {
protected:
    SrtpAeadSenderTest() {
        for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(0x3A * i + 5);
        sender = std::make_unique<SrtpAeadSender>(key, key + SRTP_AES_128_KEY_LEN, kWindow);
    }
    void SetUp() override {
        ASSERT_EQ(srtp_create(&reference, &Policy(ssrc_any_outbound)), srtp_err_status_ok);
        ASSERT_EQ(srtp_create(&receiver, &Policy(ssrc_any_inbound)), srtp_err_status_ok);
    }
    void TearDown() override {
        if (reference) srtp_dealloc(reference);
        if (receiver) srtp_dealloc(receiver);
    }

    srtp_policy_t& Policy(srtp_ssrc_type_t type) {
        policy = srtp_policy_t{};
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        policy.ssrc.type = type;
        policy.key = key;
        policy.window_size = kWindow;
        policy.allow_repeat_tx = 1;
        return policy;
    }

    // Protects the packet both ways; the two results must agree, byte for byte or in
    // refusing it, and the receiver must take it (unless it had it before: its replay
    // window refuses a retransmission that did arrive). Returns whether it was protected.
    bool ProtectBoth(const Packet& p, bool firstDelivery = true) {
        std::vector<byte> ours = Build(p, SRTP_MAX_TRAILER_LEN);
        std::vector<byte> theirs = ours;
        const size_t size = ours.size();
        ours.resize(size + SRTP_MAX_TRAILER_LEN);
        theirs.resize(size + SRTP_MAX_TRAILER_LEN);
        const size_t protectedSize = sender->protect(ours.data(), size, ours.size());
        int length = int(size);
        const bool referenceOk = srtp_protect(reference, theirs.data(), &length) == srtp_err_status_ok;
        EXPECT_EQ(protectedSize != 0, referenceOk) << "ssrc " << p.ssrc << " seq " << p.sequence;
        if (!referenceOk || protectedSize == 0) return false;
        EXPECT_EQ(protectedSize, size_t(length));
        EXPECT_EQ(0, std::memcmp(ours.data(), theirs.data(), size_t(length)))
            << "ssrc " << p.ssrc << " seq " << p.sequence;
        if (!firstDelivery) return true;
        int received = length;
        EXPECT_EQ(srtp_unprotect(receiver, ours.data(), &received), srtp_err_status_ok)
            << "ssrc " << p.ssrc << " seq " << p.sequence;
        const std::vector<byte> plain = Build(p, 0);
        EXPECT_EQ(size_t(received), plain.size());
        EXPECT_EQ(0, std::memcmp(ours.data(), plain.data(), plain.size()));
        return true;
    }

    // Holds libsrtp2 initialised while the test runs, as a connection does.
    std::shared_ptr<rtc::impl::Init::Token> library = rtc::impl::Init::Instance().token();
    unsigned char key[SRTP_AES_128_KEY_LEN + SRTP_AEAD_SALT_LEN] = {};
    srtp_policy_t policy{};
    srtp_t reference = nullptr;
    srtp_t receiver = nullptr;
    std::unique_ptr<SrtpAeadSender> sender;
};

TEST_F(SrtpAeadSenderTest, MatchesLibsrtp2AcrossWrapsAndStreams) {
    // Two streams, one starting above the sequence median (its rollover counter must stay
    // 0), both wrapping, interleaved as audio and video are.
    ASSERT_TRUE(sender->valid());
    uint16_t video = 65500, audio = 40000;
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(ProtectBoth({0x51C0FFEE, video++}));
        if (i % 3 == 0) {
            EXPECT_TRUE(ProtectBoth({0x0A0D10, audio++, 0, 0, 60}));
        }
    }
    // Past the second stream's wrap too.
    for (int i = 0; i < 25600; ++i) audio++;
    for (int i = 0; i < 80; ++i) EXPECT_TRUE(ProtectBoth({0x0A0D10, audio++, 0, 0, 60}));
}

TEST_F(SrtpAeadSenderTest, HeaderShapesAndPayloadSizes) {
    const Packet cases[] = {
        {7, 1, 0, 0, 0},     // header only: a tag and nothing to encrypt
        {7, 2, 0, 0, 1},     // one octet
        {7, 3, 0, 0, 1208},  // a full FU-A fragment
        {7, 4, 2, 0, 50},    // CSRCs are authenticated, not encrypted
        {7, 5, 0, 2, 50},    // so is a header extension
        {7, 6, 15, 3, 17},   // all fifteen CSRCs and an extension
        {7, 7, 0, 1, 0},     // an extension and nothing after it
    };
    for (const Packet& p : cases) EXPECT_TRUE(ProtectBoth(p));
}

TEST_F(SrtpAeadSenderTest, RepeatsAreSentAgainAndOldPacketsRefused) {
    for (uint16_t s = 3000; s < 5000; ++s) ASSERT_TRUE(ProtectBoth({9, s}));
    // A retransmission within the window protects to the same bytes as before.
    EXPECT_TRUE(ProtectBoth({9, 4990}, false));
    EXPECT_TRUE(ProtectBoth({9, 4999 - (kWindow - 1)}, false));
    // Beyond the window both refuse.
    EXPECT_FALSE(ProtectBoth({9, 4999 - kWindow}, false));
    EXPECT_FALSE(ProtectBoth({9, 3000}, false));
    // The stream goes on unharmed.
    EXPECT_TRUE(ProtectBoth({9, 5000}));
}

TEST_F(SrtpAeadSenderTest, MalformedPacketsAreRefused) {
    std::vector<byte> packet = Build({7, 1, 0, 4, 0}, 64);
    const size_t full = packet.size();
    packet.resize(full + 64);
    struct {
        const char* what;
        size_t size;
        size_t capacity;
    } cases[] = {
        {"shorter than the fixed header", 11, full + 64},
        {"extension header cut off", 14, full + 64},
        {"extension longer than the packet", full - 1, full + 64},
        {"no room for the tag", full, full + SrtpAeadSender::TagLength - 1},
    };
    for (const auto& c : cases) {
        std::vector<byte> copy = packet;
        EXPECT_EQ(sender->protect(copy.data(), c.size, c.capacity), 0u) << c.what;
    }
    std::vector<byte> version1 = packet;
    version1[0] = byte{0x40};
    EXPECT_EQ(sender->protect(version1.data(), full, packet.size()), 0u) << "RTP version 1";
    EXPECT_EQ(sender->protect(packet.data(), full, packet.size()), full + SrtpAeadSender::TagLength);
}

}  // namespace
