/*
 * Counts the outgoing RTP packets of one SSRC and sends a sender report with a CNAME through the
 * send callback when one was requested, on the first packets, or once RTP time has moved more than
 * the clock rate past the last report. The counters belong to the sending thread; the last
 * reported time stamp and the request flag are atomic so other threads can read or set them.
 */
#include "rtc/RtcpSrReporter.h"

#include <chrono>

namespace rtc {

namespace {

// The wall clock as an NTP time stamp (RFC 5905 section 6): seconds since 1900 in the
// high 32 bits, the fraction in the low 32 bits.
uint64_t ntpNow() {
    constexpr uint64_t unixEpochInNtp = 2208988800u;
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceUnixEpoch).count();
    const uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + unixEpochInNtp;
    // Scales the microseconds to a 32-bit fraction: 500000 µs gives 2^31, half a second.
    const uint64_t fraction = (static_cast<uint64_t>(micros % 1000000) << 32) / 1000000;
    return seconds << 32 | fraction;
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(shared_ptr<RtpPacketizationConfig> rtpConfig) : mConfig(std::move(rtpConfig)) {
    if (!mConfig) throw Error("sender reporter needs an RTP configuration");
    mLastReportedTimestamp = mConfig->startTimestamp;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const { return mLastReportedTimestamp.load(); }

void RtcpSrReporter::setNeedsToReport() { mNeedsToReport = true; }

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
    bool sent = false;
    uint32_t lastTimestamp = 0;
    for (const auto& message : messages) {
        if (!message || message->type == Message::Control) continue;
        const auto header = RtpHeader::parse(message->data(), message->size());
        if (!header || header->ssrc != mConfig->ssrc) continue;
        // Both counts wrap (RFC 3550 section 6.4.1).
        ++mPacketCount;
        // Only payload octets count, without header, extension or padding.
        mOctetCount += static_cast<uint32_t>(header->payloadSize(message->size()));
        lastTimestamp = header->timestamp;
        sent = true;
    }
    // A report describes the packets sent so far, so it waits for the first of them.
    if (!sent || !send) return;

    // The flag is cleared only here, after packets were counted, so a request made while none pass
    // waits for the next ones.
    const bool requested = mNeedsToReport.exchange(false);
    // Unsigned subtraction survives time stamp wrap: with a clock rate of 90000, last reported
    // 1000 and now 92000, the 91000 exceed a second and a report goes out.
    const uint32_t sinceReport = lastTimestamp - mLastReportedTimestamp.load();
    if (!requested && mReported && sinceReport <= mConfig->clockRate) return;

    RtcpSenderReport sr;
    sr.ssrc = mConfig->ssrc;
    sr.ntpTimestamp = ntpNow();
    sr.rtpTimestamp = lastTimestamp;
    sr.packetCount = mPacketCount;
    sr.octetCount = mOctetCount;

    auto report = make_message(RtcpSenderReport::Size + RtcpSdesCname::size(mConfig->cname), Message::Control);
    sr.write(report->data());
    RtcpSdesCname::write(report->data() + RtcpSenderReport::Size, mConfig->ssrc, mConfig->cname);
    mLastReportedTimestamp = lastTimestamp;
    mReported = true;
    send(std::move(report));
}

}  // namespace rtc
