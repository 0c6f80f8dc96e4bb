#include "rtc/RtpPacketizationConfig.h"

#include <cmath>
#include <random>

namespace rtc {

namespace {

// Unpredictable, as RFC 3550 section 5.1 asks; drawn once per stream, so the system's
// generator is cheap enough.
uint32_t drawRandom() { return std::random_device{}(); }

}  // namespace

RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc, string cname, uint8_t payloadType, uint32_t clockRate)
    : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate) {
    if (clockRate == 0) throw Error("RTP clock rate must not be 0");
    // Starting in the lower half keeps the sequence number clear of a wrap right at the
    // start, which SRTP receivers can misjudge (RFC 3711 section 3.3.1).
    sequenceNumber = static_cast<uint16_t>(1 + drawRandom() % 0x7FFF);
    timestamp = startTimestamp = drawRandom();
}

double RtpPacketizationConfig::getSecondsFromTimestamp(uint32_t timestamp, uint32_t clockRate) {
    return clockRate ? static_cast<double>(timestamp) / clockRate : 0.0;
}

uint32_t RtpPacketizationConfig::getTimestampFromSeconds(double seconds, uint32_t clockRate) {
    const double ticks = std::fmod(seconds * clockRate, 4294967296.0);
    if (!std::isfinite(ticks)) return 0;
    // |ticks| < 2^32, so the rounded value fits and converts modulo 2^32.
    return static_cast<uint32_t>(std::llround(ticks));
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t timestamp) const {
    return getSecondsFromTimestamp(timestamp, clockRate);
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const {
    return getTimestampFromSeconds(seconds, clockRate);
}

}  // namespace rtc
