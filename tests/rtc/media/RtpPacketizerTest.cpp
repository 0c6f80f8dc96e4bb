// The packetizer base, the audio packetizer and the RTP clock of a stream.
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "rtc/AudioRtpPacketizer.h"
#include "rtc/H264RtpPacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "tests/rtc/media/RtpTestSupport.h"

namespace {

using namespace rtptest;
using Config = rtc::RtpPacketizationConfig;

TEST(RtpPacketizationConfig, ConvertsSecondsAndTicksWrappingAt32Bits) {
    struct Case {
        double seconds;
        uint32_t clockRate;
        uint32_t ticks;
    };
    // Ticks are seconds times the clock rate, rounded and taken modulo 2^32. For example, 0.033333
    // s × 90000 = 2999.97, which rounds to 3000, and -1 s wraps to 2^32 - 90000. Exactly
    // 2^32/90000 s wraps to 0. Infinity and NaN give 0.
    const Case cases[] = {
        {0.0, 90000, 0},
        {1.0, 90000, 90000},
        {1.0 / 30, 90000, 3000},
        {0.033333, 90000, 3000},  // microsecond capture times round to the nearest tick
        {0.010, 48000, 480},
        {-1.0, 90000, static_cast<uint32_t>(-90000)},
        {4294967296.0 / 90000, 90000, 0},             // exactly one wrap
        {4294967296.0 / 90000 + 1.0, 90000, 90000},   // past the wrap
        {86400.0 * 365, 90000, static_cast<uint32_t>(uint64_t{86400} * 365 * 90000 % (uint64_t{1} << 32))},
        {std::numeric_limits<double>::infinity(), 90000, 0},
        {std::nan(""), 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Config::getTimestampFromSeconds(c.seconds, c.clockRate), c.ticks);
    }
    EXPECT_DOUBLE_EQ(Config::getSecondsFromTimestamp(45000, 90000), 0.5);
    // Timestamps are read as unsigned, so 0xFFFFFFFF is the longest duration, not minus one tick.
    EXPECT_DOUBLE_EQ(Config::getSecondsFromTimestamp(0xFFFFFFFF, 48000), 4294967295.0 / 48000);
}

TEST(RtpPacketizationConfig, ElapsedTimeSurvivesTheWrapOfTheClock) {
    Config config(1, "c", 96, 90000);
    // 65536 ticks at 90000 Hz is about 0.73 s.
    config.startTimestamp = 0xFFFF0000;  // the clock wraps 0.73 s into the stream
    const uint32_t lastReport = config.startTimestamp + config.secondsToTimestamp(100.2);
    for (double later : {100.5, 101.0, 101.2, 101.7}) {
        SCOPED_TRACE(later);
        const uint32_t current = config.startTimestamp + config.secondsToTimestamp(later);
        // The unsigned difference of two wrapped timestamps is still the true elapsed tick count.
        // For example, 101.0 s gives 0.8 s.
        EXPECT_NEAR(config.timestampToSeconds(current - lastReport), later - 100.2, 1e-4);
    }
}

TEST(RtpPacketizationConfig, DrawsRandomStartValues) {
    std::set<uint32_t> timestamps;
    std::set<uint16_t> sequenceNumbers;
    // Sixteen configs must give more than 8 distinct values. This rejects fixed start values while
    // tolerating the odd collision.
    for (int i = 0; i < 16; ++i) {
        Config config(7, "c", 111, 48000);
        EXPECT_EQ(config.timestamp, config.startTimestamp);
        EXPECT_GE(config.sequenceNumber, 1);
        EXPECT_LT(config.sequenceNumber, 0x8000);
        timestamps.insert(config.startTimestamp);
        sequenceNumbers.insert(config.sequenceNumber);
    }
    EXPECT_GT(timestamps.size(), 8u);
    EXPECT_GT(sequenceNumbers.size(), 8u);
    // A clock rate of 0 is refused with rtc::Error.
    EXPECT_THROW(Config(7, "c", 111, 0), rtc::Error);
}

// Packetizes frames in its own way and stamps headers through the base, as a payload
// format written outside this layer does.
class ChunkPacketizer : public rtc::RtpPacketizer {
public:
    using RtpPacketizer::RtpPacketizer;
    // Each frame is cut into 2-byte chunks, each stamped by the base. The flag marks the chunk
    // ending the frame: 5 bytes give {1,2}, {3,4} and {5}, and only the third is flagged.
    void outgoing(message_vector& messages, const rtc::message_callback&) override {
        message_vector packets;
        for (const auto& frame : messages) {
            for (size_t offset = 0; offset < frame->size(); offset += 2) {
                auto payload = std::make_shared<binary>(frame->begin() + offset,
                                                        frame->begin() + std::min(offset + 2, frame->size()));
                // offset + 2 >= size is true only for the final chunk, including a 1-byte one.
                packets.push_back(packetize(payload, offset + 2 >= frame->size()));
            }
        }
        // The frames are replaced by their packets. The callback is not used.
        messages.swap(packets);
    }
};

TEST(RtpPacketizer, DerivedPacketizersStampHeadersThroughTheBase) {
    // Sequence number 65535 and timestamp 0xFFFFFFFF start at the top of their ranges, so the
    // sequence number wraps to 0 within the one frame.
    auto config = PinnedConfig(0xA1B2C3D4, 127, 90000, 65535, 0xFFFFFFFF);
    auto head = std::make_shared<ChunkPacketizer>(config);
    message_vector messages{Frame(Bytes({1, 2, 3, 4, 5}))};
    head->outgoingChain(messages, nullptr);

    ASSERT_EQ(messages.size(), 3u);
    // Sequence numbers advance by one per packet, across the 16-bit wrap, while all three share
    // the frame's timestamp.
    const uint16_t numbers[] = {65535, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        const Rtp p(*messages[i]);
        EXPECT_EQ(At(*messages[i], 0), 0x80u) << "version 2, no padding, extension or CSRC";
        EXPECT_EQ(p.payloadType, 127u);
        EXPECT_EQ(p.sequenceNumber, numbers[i]);
        EXPECT_EQ(p.timestamp, 0xFFFFFFFFu);
        EXPECT_EQ(p.ssrc, 0xA1B2C3D4u);
        // Only the packet carrying the end of the frame has the marker set.
        EXPECT_EQ(p.marker, i == 2);
    }
    EXPECT_EQ(Rtp(*messages[2]).payload, Bytes({5}));
}

TEST(RtpPacketizer, FollowsTheTimestampOfTheConfiguration) {
    auto config = PinnedConfig();
    rtc::OpusRtpPacketizer packetizer(config);
    message_vector messages;
    for (uint32_t ts : {100u, 580u, 1060u}) {
        // Each packet carries the timestamp the shared config holds at the time of the call.
        config->timestamp = ts;
        message_vector one{Frame(Filler(20))};
        packetizer.outgoing(one, nullptr);
        messages.insert(messages.end(), one.begin(), one.end());
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(Rtp(*messages[0]).timestamp, 100u);
    EXPECT_EQ(Rtp(*messages[2]).timestamp, 1060u);
    // Sequence numbers start at PinnedConfig's 1000 and rise by one per packet: 1000, 1001, 1002.
    EXPECT_EQ(Rtp(*messages[2]).sequenceNumber, 1002);
}

TEST(AudioRtpPacketizer, SendsEachFrameAsOneUnmarkedPacket) {
    static_assert(rtc::OpusRtpPacketizer::ClockRate == 48000);
    auto config = PinnedConfig(42, 111, 48000);
    auto packetizer = std::make_shared<rtc::OpusRtpPacketizer>(config);
    const binary big = Filler(1920), small = Filler(3);
    auto control = Control(Bytes({0x80, 201, 0, 1, 0, 0, 0, 42}));
    // The batch mixes a 1920-byte frame, an empty frame, a null pointer, an RTCP control message
    // and a 3-byte frame.
    message_vector messages{Frame(big), Frame({}), nullptr, control, Frame(small)};
    packetizer->outgoingChain(messages, nullptr);

    ASSERT_EQ(messages.size(), 3u) << "empty and null messages are dropped";
    EXPECT_EQ(Rtp(*messages[0]).payload, big);
    // The control message passes through unchanged and keeps its place between the two packets.
    EXPECT_EQ(messages[1], control);
    EXPECT_EQ(Rtp(*messages[2]).payload, small);
    for (const auto* m : {messages[0].get(), messages[2].get()}) {
        EXPECT_FALSE(Rtp(*m).marker);
        EXPECT_EQ(Rtp(*m).payloadType, 111u);
    }
    // Dropped messages use no sequence numbers, so the second packet gets 1001.
    EXPECT_EQ(Rtp(*messages[2]).sequenceNumber, 1001);
}

// A call's packets are built in the memory of an earlier call's once all of those are let go,
// and never while one of them is still held: what is held keeps its bytes.
TEST(RtpPacketizer, PacketMemoryIsReusedOnlyOnceLetGo) {
    auto config = PinnedConfig();
    // With 100 as the size argument, the 451-byte NAL unit below comes out as five packets.
    rtc::H264RtpPacketizer packetizer(rtc::H264RtpPacketizer::Separator::LongStartSequence, config, 100);
    auto send = [&](uint8_t seed) {
        // A four-byte start code, NAL header 0x65 and 450 filler bytes. The seed varies the
        // contents so that overwritten bytes would show.
        message_vector messages{Frame(Concat({Bytes({0, 0, 0, 1, 0x65}), Filler(450, seed)}))};
        packetizer.outgoing(messages, nullptr);
        return messages;
    };
    using Buffers = std::set<const void*>;
    // A call's set of data pointers identifies the memory its packets live in.
    auto buffers = [](const message_vector& packets) {
        Buffers out;
        for (const auto& p : packets) out.insert(p->data());
        return out;
    };
    auto disjoint = [](const Buffers& a, const Buffers& b) {
        for (const void* x : a)
            if (b.count(x)) return false;
        return true;
    };

    message_vector first = send(1);
    ASSERT_EQ(first.size(), 5u);
    const Buffers a = buffers(first);
    // Copies one packet's bytes to check later that reuse never writes into a held packet.
    const binary kept = *first[3];
    message_vector second = send(2);
    const Buffers b = buffers(second);
    // While the first call's packets are held, the second call must use other memory.
    EXPECT_TRUE(disjoint(a, b)) << "built over held packets";

    // One packet of the first call still held keeps the whole call's memory; the second's is free.
    rtc::message_ptr held = first[3];
    // After this, the one held packet still pins the first call's memory, and all of the second
    // call's memory is released.
    first.clear();
    second.clear();
    message_vector third = send(3);
    // So the third call lands exactly in the second call's buffers.
    EXPECT_EQ(buffers(third), b);
    EXPECT_EQ(*held, kept);

    third.clear();
    // The weak_ptr shows held was the last owner, so releasing it frees the first call's memory.
    std::weak_ptr<rtc::Message> last = held;
    held.reset();
    EXPECT_TRUE(last.expired());
    message_vector fourth = send(4);
    // Both earlier buffer sets are free at this point. The first call's set, released most
    // recently, is the one used.
    EXPECT_EQ(buffers(fourth), a) << "the last call let go is reused first";
}

}  // namespace
