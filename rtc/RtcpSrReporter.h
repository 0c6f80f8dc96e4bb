#pragma once

#include <atomic>
#include <cstdint>

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

// Counts the stream's outgoing RTP packets and sends sender reports for it: when asked
// to, and whenever more than a second of RTP time has passed since the last one.
class RtcpSrReporter final : public MediaHandler {
public:
    // Throws rtc::Error without a configuration.
    explicit RtcpSrReporter(shared_ptr<RtpPacketizationConfig> rtpConfig);

    // Counts the packets of the configuration's SSRC; when a report is due, sends one
    // compound packet, SR and SDES CNAME (RFC 3550 section 6.1), through `send`.
    void outgoing(message_vector& messages, const message_callback& send) override;

    // The RTP time stamp in the last report; before the first, the start time stamp.
    uint32_t lastReportedTimestamp() const;
    // The next outgoing packets are followed by a report.
    void setNeedsToReport();

private:
    const shared_ptr<RtpPacketizationConfig> mConfig;
    // Owned by the sending thread.
    uint32_t mPacketCount = 0;
    uint32_t mOctetCount = 0;
    bool mReported = false;
    // Read and written from any thread.
    std::atomic<uint32_t> mLastReportedTimestamp;
    std::atomic<bool> mNeedsToReport{false};
};

}  // namespace rtc
