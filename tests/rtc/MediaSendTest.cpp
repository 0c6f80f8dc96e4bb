// The media send path as the session drives it: a video track whose chain is the H.264
// packetizer, the sender reporter and the NACK responder, against the in-process answering
// peer over loopback. What arrives, in what order, and how NACKs are answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <atomic>
#include <thread>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "rtc/impl/PeerConnection.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtc::binary;
using rtc::byte;

constexpr uint32_t kSsrc = 0x51C0FFEE;
constexpr size_t kFragment = 1220;

binary Nal(uint8_t header, size_t size, uint32_t seed) {
    binary nal(size);
    nal[0] = static_cast<byte>(header);
    for (size_t i = 1; i < size; ++i) nal[i] = static_cast<byte>(1 + (seed * 31 + i * 7) % 255);
    return nal;
}

binary AnnexB(const std::vector<binary>& nals) {
    binary unit;
    for (const auto& nal : nals) {
        unit.insert(unit.end(), {byte{0}, byte{0}, byte{0}, byte{1}});
        unit.insert(unit.end(), nal.begin(), nal.end());
    }
    return unit;
}

// The NAL units carried by RTP packets in mode 1: single units and FU-A (RFC 6184 5.8).
std::vector<binary> Depacketize(const std::vector<binary>& packets) {
    std::vector<binary> nals;
    for (const auto& packet : packets) {
        const auto header = rtc::RtpHeader::parse(packet.data(), packet.size());
        if (!header) {
            ADD_FAILURE() << "not RTP";
            continue;
        }
        const byte* payload = packet.data() + header->headerSize;
        const size_t size = header->payloadSize(packet.size());
        const auto indicator = std::to_integer<uint8_t>(payload[0]);
        if ((indicator & 0x1F) != 28) {
            nals.emplace_back(payload, payload + size);
            continue;
        }
        const auto fu = std::to_integer<uint8_t>(payload[1]);
        if (fu & 0x80) nals.push_back(binary{static_cast<byte>((indicator & 0xE0) | (fu & 0x1F))});
        nals.back().insert(nals.back().end(), payload + 2, payload + size);
    }
    return nals;
}

// The last link: remembers each packet the chain hands to the transport and where its
// bytes lay then.
struct Witness final : rtc::MediaHandler {
    struct Seen {
        rtc::message_ptr packet;
        const byte* bytes;
        size_t size;
    };
    std::vector<Seen> seen;  // sending thread
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& m : messages)
            if (m && m->type != rtc::Message::Control) seen.push_back({m, m->data(), m->size()});
    }
};

// Our offer, with the session's video chain, answered by the in-process peer.
struct SendingPair {
    std::shared_ptr<rtc::impl::PeerConnection> pc = std::make_shared<rtc::impl::PeerConnection>(rtc::Configuration{});
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video", 96, 90000);
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<Witness> witness = std::make_shared<Witness>();
    rtctest::AnsweringPeer peer{{"active", false, true, true, false}};
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    SendingPair() {
        rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
        video.addH264Codec(96);
        video.addSSRC(kSsrc, "video", "stream", "video");
        track = std::make_shared<rtc::Track>(pc->addTrack(video));
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(
            rtc::H264RtpPacketizer::Separator::LongStartSequence, config, kFragment);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        packetizer->addToChain(witness);
        track->setMediaHandler(packetizer);
        track->onOpen([this] {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        });
        pc->setLocalDescription(rtc::Description::Type::Offer);
        pc->setRemoteDescription(
            rtc::Description(peer.answer(*pc->localDescription()), rtc::Description::Type::Answer));
    }
    ~SendingPair() {
        track->close();
        pc->close();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return open; });
    }
    // Waits, bounded, until the peer has `count` RTP packets.
    std::vector<binary> received(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto packets = peer.receivedRtp();
        while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            packets = peer.receivedRtp();
        }
        return packets;
    }
    bool send(const binary& unit, uint32_t timestamp) {
        config->timestamp = timestamp;
        return track->send(unit);
    }
};

uint16_t SequenceNumber(const binary& packet) { return rtc::loadBe16(packet.data() + 2); }

// A generic NACK (RFC 4585 section 6.2.1) from the peer for one packet.
binary GenericNack(uint32_t mediaSsrc, uint16_t lost) {
    binary nack(16);
    nack[0] = byte{0x81};  // version 2, FMT 1
    nack[1] = byte{205};   // transport-layer feedback
    rtc::storeBe16(nack.data() + 2, 3);
    rtc::storeBe32(nack.data() + 4, 1);
    rtc::storeBe32(nack.data() + 8, mediaSsrc);
    rtc::storeBe16(nack.data() + 12, lost);
    return nack;  // BLP 0: that packet alone
}

// Frames of every shape, from one small NAL unit to a key frame past a GSO message's bounds:
// each arrives whole, its packets in order with consecutive sequence numbers, its time
// stamp on all of them and the marker on its last; the batches went straight on the
// selected pair's socket.
TEST(MediaSend, FramesArriveWholeAndInOrderFromTheSelectedPairsSocket) {
    REQUIRE_PRIVATE_NETWORK();
    SendingPair pair;
    ASSERT_TRUE(pair.waitOpen());
    const auto transport = pair.pc->dtlsSrtpTransport();
    ASSERT_TRUE(transport);
    EXPECT_TRUE(transport->sendsDirectly());

    struct Sent {
        std::vector<binary> nals;
        uint32_t timestamp;
    };
    const std::vector<Sent> frames = {
        {{Nal(0x67, 12, 1), Nal(0x68, 4, 2), Nal(0x65, 3000, 3)}, 3000},  // parameter sets and an IDR slice
        {{Nal(0x41, 500, 4)}, 6000},                                      // one small P slice
        {{Nal(0x41, 1220, 5), Nal(0x41, 1221, 6)}, 9000},                 // at and just past the fragment size
        {{Nal(0x41, 20000, 7)}, 12000},
        // More packets than one GSO message holds, yet few enough for the peer's receive
        // queue: on loopback a batch arrives all at once.
        {{Nal(0x65, 70000, 8)}, 15000},
    };
    const uint16_t first = pair.config->sequenceNumber;
    size_t expected = 0;
    for (const auto& frame : frames) {
        ASSERT_TRUE(pair.send(AnnexB(frame.nals), frame.timestamp));
        expected = static_cast<uint16_t>(pair.config->sequenceNumber - first);
        // One frame at a time, so that the peer's receive queue never overflows.
        ASSERT_EQ(pair.received(expected).size(), expected);
    }
    const auto packets = pair.received(expected);
    ASSERT_EQ(packets.size(), expected);

    size_t at = 0;
    for (const auto& frame : frames) {
        SCOPED_TRACE("frame at " + std::to_string(frame.timestamp));
        std::vector<binary> own;
        while (at < packets.size()) {
            const auto header = rtc::RtpHeader::parse(packets[at].data(), packets[at].size());
            ASSERT_TRUE(header);
            EXPECT_EQ(header->sequenceNumber, static_cast<uint16_t>(first + at));
            EXPECT_EQ(header->ssrc, kSsrc);
            EXPECT_EQ(header->timestamp, frame.timestamp);
            own.push_back(packets[at++]);
            if (header->marker) break;
        }
        EXPECT_EQ(Depacketize(own), frame.nals);
    }
    EXPECT_EQ(at, packets.size());
    EXPECT_TRUE(transport->sendsDirectly());

    // Each packet was built once, with room for its tag: protected where it lay, and kept so.
    ASSERT_EQ(pair.witness->seen.size(), expected);
    for (const auto& s : pair.witness->seen) {
        EXPECT_TRUE(s.packet->wireReady);
        EXPECT_EQ(s.packet->data(), s.bytes) << "protection moved the packet";
        EXPECT_EQ(s.packet->size(), s.size + 16) << "AES-GCM tag (RFC 7714 section 7)";
    }
}

// A packet lost on the way is sent again when the peer asks for it: the very SRTP packet
// kept since it was sent, so the peer accepts it under its own sequence number, and
// nothing is encrypted a second time.
TEST(MediaSend, NackIsAnsweredWithTheStoredProtectedPacket) {
    REQUIRE_PRIVATE_NETWORK();
    SendingPair pair;
    ASSERT_TRUE(pair.waitOpen());
    const auto transport = pair.pc->dtlsSrtpTransport();
    ASSERT_TRUE(transport);

    const uint16_t first = pair.config->sequenceNumber;
    const uint16_t lost = static_cast<uint16_t>(first + 2);
    // Packets of growing sizes leave as messages of their own, so that the firewall, which
    // sees a GSO message on loopback as one packet, drops that one alone.
    const std::vector<binary> slices = {Nal(0x41, 100, 9), Nal(0x41, 200, 10), Nal(0x41, 300, 11),
                                        Nal(0x41, 400, 12), Nal(0x41, 500, 13)};
    {
        testnet::LostRtpPacket loss(lost);
        ASSERT_TRUE(loss.ok);
        ASSERT_TRUE(pair.send(AnnexB(slices), 90000));
        // The lost packet met the firewall before the last one arrived.
        ASSERT_EQ(pair.received(4).size(), 4u);
    }
    auto packets = pair.peer.receivedRtp();
    ASSERT_EQ(packets.size(), 4u);
    for (const auto& packet : packets) EXPECT_NE(SequenceNumber(packet), lost);

    // A number never sent is not answered. NACKs are answered in the order they arrive, so
    // an answer to the first would come before the resend the second asks for.
    const uint64_t protectedBefore = transport->packetsSent();
    ASSERT_TRUE(pair.peer.sendRtcp(GenericNack(kSsrc, static_cast<uint16_t>(first + 100))));
    ASSERT_TRUE(pair.peer.sendRtcp(GenericNack(kSsrc, lost)));
    packets = pair.received(5);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(SequenceNumber(packets[4]), lost) << "a NACK for a number never sent was answered";
    EXPECT_EQ(transport->packetsSent(), protectedBefore) << "a resend must not protect the packet again";

    std::sort(packets.begin(), packets.end(), [](const binary& a, const binary& b) {
        return static_cast<int16_t>(SequenceNumber(a) - SequenceNumber(b)) < 0;
    });
    EXPECT_EQ(Depacketize(packets), slices);
}

// NACKs that arrive while frames are being sent, some for packets not yet protected or not
// yet built: whatever a NACK finds is sent as it is, and every packet of the stream can
// still be had, each a valid SRTP packet under its own number.
TEST(MediaSend, NacksRacingTheSendsLeaveEveryPacketRecoverable) {
    REQUIRE_PRIVATE_NETWORK();
    SendingPair pair;
    ASSERT_TRUE(pair.waitOpen());
    constexpr int kFrames = 40;
    constexpr size_t kPerFrame = 11;  // FU-A packets of the slice below
    const binary slice = Nal(0x41, 10 * kFragment, 14);
    const uint16_t first = pair.config->sequenceNumber;
    const size_t total = kFrames * kPerFrame;  // within the 512 packets kept for NACKs
    std::atomic<bool> sending{true};
    std::thread nacks([&] {
        // Sweeps ahead of and behind the sender, 17 numbers at a time.
        for (uint32_t k = 0; sending; ++k) {
            binary nack = GenericNack(kSsrc, static_cast<uint16_t>(first + (k * 7) % total));
            rtc::storeBe16(nack.data() + 14, 0xFFFF);
            pair.peer.sendRtcp(nack);
            std::this_thread::sleep_for(300us);
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(pair.send(AnnexB({slice}), 3000 * uint32_t(i)));
        std::this_thread::sleep_for(1ms);
    }
    sending = false;
    nacks.join();
    ASSERT_EQ(static_cast<uint16_t>(pair.config->sequenceNumber - first), total);

    // What the peer still lacks (its queue may have overflowed) is asked for again.
    std::set<uint16_t> missing;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(50ms);
        missing.clear();
        for (size_t i = 0; i < total; ++i) missing.insert(static_cast<uint16_t>(first + i));
        for (const auto& packet : pair.peer.receivedRtp()) missing.erase(SequenceNumber(packet));
        for (const uint16_t number : missing) pair.peer.sendRtcp(GenericNack(kSsrc, number));
    } while (!missing.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(missing.empty()) << missing.size() << " packets never arrived";
}

}  // namespace
