/*
 * Checks how the VP8 packetizer cuts each queued frame into RTP packets of at most 1200 payload
 * bytes, each payload led by a one-byte descriptor, and that the payloads join back into the
 * frame. Each packet's header fields, marker bit and sequence number are compared, with the
 * numbers wrapping inside a call.
 */
#include "webrtc/Vp8RtpPacketizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/Rtp.h"

namespace {

std::shared_ptr<rtc::RtpPacketizationConfig> Config() {
    // The SSRC, payload type and clock rate here are what every header check below compares
    // against.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x01020304, "qvr-video", 96, 90000);
    config->sequenceNumber = 65534;  // the numbers wrap inside a frame
    config->timestamp = 123456;
    return config;
}

rtc::message_ptr Frame(size_t size, uint8_t fill) {
    auto frame = rtc::make_message(size);
    for (size_t i = 0; i < size; ++i) (*frame)[i] = std::byte(static_cast<uint8_t>(fill + i));
    return frame;
}

struct Packet {
    size_t payloadSize;
    uint8_t descriptor;
    bool marker;
};

// The frame's bytes as the packets carry them, descriptors removed.
std::vector<std::byte> Reassemble(const rtc::message_vector& packets, size_t first, size_t count) {
    std::vector<std::byte> out;
    for (size_t i = first; i < first + count; ++i) {
        const auto header = rtc::RtpHeader::parse(packets[i]->data(), packets[i]->size());
        // One byte past the RTP header skips the one-byte descriptor.
        const size_t start = header->headerSize + 1;
        out.insert(out.end(), packets[i]->begin() + static_cast<std::ptrdiff_t>(start), packets[i]->end());
    }
    return out;
}

TEST(Vp8RtpPacketizer, FramesAreCutIntoDescribedPayloads) {
    struct Case {
        std::vector<size_t> frames;
        std::vector<Packet> packets;
    };
    // The descriptor costs one byte, so 1199 frame bytes fill one packet and 1200 spill one byte
    // into a second; 2500 bytes go as 1199, 1199 and 102, giving payloads of 1200, 1200 and 103.
    const Case cases[] = {
        {{1}, {{2, 0x10, true}}},
        {{1199}, {{1200, 0x10, true}}},
        {{1200}, {{1200, 0x10, false}, {2, 0x00, true}}},
        {{2500}, {{1200, 0x10, false}, {1200, 0x00, false}, {103, 0x00, true}}},
        {{3, 1200}, {{4, 0x10, true}, {1200, 0x10, false}, {2, 0x00, true}}},
        {{0, 5}, {{6, 0x10, true}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto config = Config();
        Vp8RtpPacketizer packetizer(config);
        rtc::message_vector messages;
        for (size_t i = 0; i < c.frames.size(); ++i) messages.push_back(Frame(c.frames[i], static_cast<uint8_t>(i * 50)));
        // Every input ends in a null entry, which the expected counts show leaves no packet, just
        // like the zero-byte frame in the {0, 5} case.
        messages.push_back(nullptr);
        packetizer.outgoing(messages, nullptr);

        ASSERT_EQ(messages.size(), c.packets.size()) << "frames " << c.frames.size();
        // 65534, 65535, then 0: the uint16_t wraps just as the packets' numbers must.
        uint16_t expectedSequence = 65534;
        for (size_t i = 0; i < messages.size(); ++i) {
            const auto header = rtc::RtpHeader::parse(messages[i]->data(), messages[i]->size());
            ASSERT_TRUE(header);
            EXPECT_EQ(messages[i]->size() - header->headerSize, c.packets[i].payloadSize) << i;
            // 0x10 flags a frame's first packet and 0x00 each continuation.
            EXPECT_EQ(std::to_integer<uint8_t>((*messages[i])[header->headerSize]), c.packets[i].descriptor) << i;
            // The marker is set on each frame's last packet, as the {3, 1200} case shows with two
            // markers in one call.
            EXPECT_EQ(header->marker, c.packets[i].marker) << i;
            EXPECT_EQ(header->payloadType, 96);
            EXPECT_EQ(header->ssrc, 0x01020304u);
            // All packets of one call share the configured timestamp, even across frames.
            EXPECT_EQ(header->timestamp, 123456u);
            EXPECT_EQ(header->sequenceNumber, expectedSequence++) << i;
        }
    }
}

TEST(Vp8RtpPacketizer, PayloadsCarryTheFrameUnchanged) {
    Vp8RtpPacketizer packetizer(Config());
    auto frame = Frame(2500, 7);
    const std::vector<std::byte> original(frame->begin(), frame->end());
    rtc::message_vector messages{frame};
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(Reassemble(messages, 0, 3), original);
}

}  // namespace
