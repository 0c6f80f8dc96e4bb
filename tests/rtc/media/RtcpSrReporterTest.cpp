// Sender reports: when they are sent and what they say.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "rtc/AudioRtpPacketizer.h"
#include "rtc/RtcpSrReporter.h"
#include "tests/rtc/media/RtpTestSupport.h"

namespace {

using namespace rtptest;

// An RTP packet as it leaves a packetizer; extras make its header longer or pad it.
message_ptr Packet(uint32_t ssrc, uint32_t timestamp, size_t payload, int csrcs = 0, size_t padding = 0) {
    // 0x80 sets version 2 and 0x20 sets the padding bit. csrcs goes into the low four bits as the
    // CSRC count, so it must stay below 16. The sequence number is fixed at 1 because only counts
    // are checked.
    binary p = Bytes({0x80 | (padding ? 0x20 : 0) | csrcs, 96, 0, 1});
    // The timestamp is written big-endian at bytes 4 to 7 and the SSRC at 8 to 11, which completes
    // the 12-byte fixed header.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<byte>(timestamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<byte>(ssrc >> shift));
    // CSRC words, payload and padding are all filled with 7. For example, csrcs 2 with payload 200
    // gives 12 + 8 + 200 = 220 bytes, of which only 200 are payload.
    p.resize(p.size() + 4 * csrcs + payload + padding, byte{7});
    // The last padding octet carries the padding count, as RTP requires.
    if (padding) p.back() = static_cast<byte>(padding);
    return Frame(std::move(p));
}

uint64_t NtpNow() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // NTP seconds count from 1900, so 2208988800 seconds are added to Unix time. The microsecond
    // remainder is scaled to a 32-bit fraction, e.g. 500000 us gives 0x80000000.
    return (uint64_t(us / 1000000) + 2208988800u) << 32 | (uint64_t(us % 1000000) << 32) / 1000000;
}

struct Report {
    uint64_t ntp;
    uint32_t rtpTime, packets, octets;
    std::string cname;
};

// Checks the compound packet's framing (RFC 3550 sections 6.4.1 and 6.5) and reads it.
Report Parse(const rtc::Message& m, uint32_t ssrc) {
    EXPECT_EQ(m.type, rtc::Message::Control);
    EXPECT_EQ(m.size() % 4, 0u);
    // An SR with no report blocks has only its 28-byte sender part, so a length field of 6 (words
    // minus one) places the SDES packet at byte 28.
    EXPECT_EQ(At(m, 0), 0x80u) << "SR: version 2, no report blocks";
    EXPECT_EQ(At(m, 1), 200u);
    EXPECT_EQ(Be16(m, 2), 6u);
    EXPECT_EQ(Be32(m, 4), ssrc);
    EXPECT_EQ(At(m, 28), 0x81u) << "SDES: one chunk";
    EXPECT_EQ(At(m, 29), 202u);
    // The SDES length field, in words minus one, must reach exactly to the end of the message, so
    // nothing may follow the SDES packet.
    EXPECT_EQ((Be16(m, 30) + 1) * 4u, m.size() - 28) << "SDES length covers the rest";
    EXPECT_EQ(Be32(m, 32), ssrc);
    EXPECT_EQ(At(m, 36), 1u) << "CNAME item";
    const size_t length = At(m, 37);
    // Null octets end the item list and pad it to a 32-bit boundary. At least one is required even
    // when the CNAME ends on a boundary, hence strictly greater.
    EXPECT_GT(m.size(), 38 + length) << "at least one null octet ends the item list";
    for (size_t i = 38 + length; i < m.size(); ++i) EXPECT_EQ(At(m, i), 0u);
    // Fields are read from fixed offsets: NTP time from 8 to 15, RTP time at 16, packet count at
    // 20 and octet count at 24. The CNAME text starts at 38, after its type and length octets.
    return {uint64_t{Be32(m, 8)} << 32 | Be32(m, 12), Be32(m, 16), Be32(m, 20), Be32(m, 24),
            std::string(reinterpret_cast<const char*>(m.data()) + 38, length)};
}

TEST(RtcpSrReporter, ReportsWhatWasSent) {
    // Arguments: SSRC 0xABCD, payload type 96, 90000 Hz clock, sequence number 1 and start
    // timestamp 1000.
    auto config = PinnedConfig(0xABCD, 96, 90000, 1, 1000);
    rtc::RtcpSrReporter reporter(config);
    // Before anything is sent, the last reported timestamp reads the start timestamp.
    EXPECT_EQ(reporter.lastReportedTimestamp(), 1000u);

    Sink sink;
    // Only the three 0xABCD packets count, with 100 + 200 + 50 = 350 octets, because CSRC words
    // and padding are excluded. The 0x9999 packet, the RTCP control message and the 2-byte frame
    // (too short for a header) are not counted.
    message_vector messages{Packet(0xABCD, 1000, 100), Packet(0xABCD, 1000, 200, 2),  // CSRCs are header
                            Packet(0xABCD, 1500, 50, 0, 4),                              // padding is not payload
                            Packet(0x9999, 9999, 400),                                   // another stream
                            Control(Bytes({0x80, 201, 0, 1, 0, 0, 0xAB, 0xCD})), Frame(Bytes({0x80, 96}))};
    // Copies the pointers so the test can show the reporter leaves the batch unchanged.
    const auto before = messages;
    // The report's NTP time must fall between these two clock readings.
    const uint64_t ntpBefore = NtpNow();
    reporter.outgoing(messages, sink.Callback());
    const uint64_t ntpAfter = NtpNow();

    EXPECT_EQ(messages, before) << "packets pass on untouched";
    ASSERT_EQ(sink.sent.size(), 1u) << "the first packets are reported at once";
    const Report r = Parse(*sink.sent[0], 0xABCD);
    EXPECT_EQ(r.packets, 3u);
    EXPECT_EQ(r.octets, 350u);
    EXPECT_EQ(r.rtpTime, 1500u) << "time stamp of the last packet sent";
    // PinnedConfig names the CNAME "cname-" plus the decimal SSRC, and 0xABCD is 43981.
    EXPECT_EQ(r.cname, "cname-43981");
    EXPECT_GE(r.ntp, ntpBefore);
    EXPECT_LE(r.ntp, ntpAfter);
    EXPECT_EQ(reporter.lastReportedTimestamp(), 1500u);
}

TEST(RtcpSrReporter, ReportsAfterMoreThanASecondOrWhenAsked) {
    struct Step {
        uint32_t timestamp;
        bool ask;
        bool reports;
    };
    // 0xFFFF0000 is 65536 ticks before the 32-bit wrap, so the steps past +65536 wrap through
    // zero.
    const uint32_t start = 0xFFFF0000;  // the RTP clock wraps during the steps
    // At 90000 Hz, one second is 90000 ticks, and a report is due only when a packet is more than
    // that past the last reported timestamp. For example, after the request at +90002, +180002 is
    // exactly 90000 later and is not reported, while +180003 is.
    const Step steps[] = {
        {start, false, true},                   // first packets
        {start + 45000, false, false},
        {start + 90000, false, false},          // exactly one second is not more
        {start + 90001, false, true},
        {start + 90002, true, true},            // asked
        {start + 90003, false, false},          // the request was used up
        {start + 180002, false, false},
        {start + 180003, false, true},          // wrapped, and more than a second
        {start + 100, false, true},             // a clock that went back is reported too
    };
    auto config = PinnedConfig(5, 96, 90000, 1, start);
    rtc::RtcpSrReporter reporter(config);
    // The expected counts are cumulative, since the reporter's totals are not reset by a report.
    uint32_t packets = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.timestamp - start);
        // A fresh Sink each step means sent.size() counts only this step's reports.
        Sink sink;
        if (step.ask) reporter.setNeedsToReport();
        message_vector messages{Packet(5, step.timestamp, 10)};
        reporter.outgoing(messages, sink.Callback());
        ++packets;
        ASSERT_EQ(sink.sent.size(), step.reports ? 1u : 0u);
        if (step.reports) {
            const Report r = Parse(*sink.sent[0], 5);
            EXPECT_EQ(r.packets, packets);
            EXPECT_EQ(r.octets, 10 * packets);
            // Each report moves the reference point to this packet's timestamp, and the next
            // step's distance is measured from there.
            EXPECT_EQ(reporter.lastReportedTimestamp(), step.timestamp);
        }
    }
}

TEST(RtcpSrReporter, ARequestWaitsForPacketsToReport) {
    // Opus at 48000 Hz, starting at timestamp 0.
    auto config = PinnedConfig(5, 111, 48000, 1, 0);
    auto head = std::make_shared<rtc::OpusRtpPacketizer>(config);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    // The reporter follows the packetizer in the chain, so it sees the RTP packets built from the
    // raw frames.
    head->addToChain(reporter);
    Sink sink;
    // An empty batch produces no report, even before anything has been sent.
    message_vector none;
    head->outgoingChain(none, sink.Callback());
    message_vector first{Frame(Filler(40))};
    head->outgoingChain(first, sink.Callback());
    ASSERT_EQ(sink.sent.size(), 1u);

    reporter->setNeedsToReport();
    // A batch holding only RTCP gives nothing to report, so the request stays pending.
    message_vector onlyControl{Control(Bytes({0x80, 201, 0, 1, 0, 0, 0, 5}))};
    head->outgoingChain(onlyControl, sink.Callback());
    EXPECT_EQ(sink.sent.size(), 1u);
    // The packetizer stamps the config's current timestamp. 480 ticks is 10 ms at 48 kHz, far
    // under a second, so only the pending request can cause this report.
    config->timestamp = 480;
    message_vector second{Frame(Filler(40))};
    head->outgoingChain(second, sink.Callback());
    ASSERT_EQ(sink.sent.size(), 2u);
    const Report r = Parse(*sink.sent[1], 5);
    EXPECT_EQ(r.packets, 2u);
    // Two 40-byte frames give 80 payload octets in total.
    EXPECT_EQ(r.octets, 80u);
    EXPECT_EQ(r.rtpTime, 480u);
}

TEST(RtcpSrReporter, CnameIsCutToTheLongestItem) {
    // The lengths cover an empty name, lengths either side of a 32-bit boundary for the item (2
    // header octets plus text), the one-octet maximum of 255, and a length past it.
    for (size_t length : {0u, 1u, 2u, 5u, 6u, 255u, 300u}) {
        SCOPED_TRACE(length);
        auto config = PinnedConfig(9);
        config->cname = std::string(length, 'x');
        rtc::RtcpSrReporter reporter(config);
        Sink sink;
        message_vector messages{Packet(9, 0, 1)};
        reporter.outgoing(messages, sink.Callback());
        ASSERT_EQ(sink.sent.size(), 1u);
        // The CNAME length field is one octet, so longer names are cut to 255.
        EXPECT_EQ(Parse(*sink.sent[0], 9).cname, std::string(std::min<size_t>(length, 255), 'x'));
    }
}

TEST(RtcpSrReporter, RequestsAndReadsFromAnotherThread) {
    auto config = PinnedConfig(5, 96, 90000, 1, 0);
    rtc::RtcpSrReporter reporter(config);
    std::atomic<bool> stop{false};
    // A second thread keeps requesting reports and reading the last timestamp while this thread
    // sends. The test expects neither side to crash or hang.
    std::thread other([&] {
        while (!stop) {
            reporter.setNeedsToReport();
            (void)reporter.lastReportedTimestamp();
        }
    });
    Sink sink;
    // Timestamps 0 to 1999 at 90000 Hz span far under a second, so every report after the first
    // comes from a request.
    for (uint32_t i = 0; i < 2000; ++i) {
        message_vector messages{Packet(5, i, 1)};
        reporter.outgoing(messages, sink.Callback());
    }
    stop = true;
    other.join();
    // How many requests land between sends depends on thread timing, so only the first report is
    // certain.
    EXPECT_GE(sink.sent.size(), 1u);
}

}  // namespace
