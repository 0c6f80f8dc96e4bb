/*
 * Splits one VP8 frame into fixed-size RTP payloads. Each payload is preceded by a one-octet
 * descriptor whose S bit is set only on the first payload.
 */
#include "webrtc/Vp8RtpPacketizer.h"

#include <algorithm>

namespace {

// S = 1 on the first packet of a frame; no extension octets, partition index 0.
constexpr std::byte kStartOfPartition{0x10};
constexpr std::byte kContinuation{0x00};

}  // namespace

Vp8RtpPacketizer::Vp8RtpPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig)
    : rtc::RtpPacketizer(std::move(rtpConfig)) {}

std::vector<rtc::RtpPacketizer::Fragment> Vp8RtpPacketizer::fragment(const rtc::binary& frame) const {
    std::vector<Fragment> payloads;
    // The descriptor takes one octet, so 1200 leaves chunks of 1199 bytes. A 3000-byte frame
    // becomes 1199, 1199 and 602. The floor of 1 keeps the loop advancing if the size were 0.
    const size_t chunk = std::max<size_t>(maxPayloadSize > 0 ? maxPayloadSize - 1u : 0u, 1u);
    const size_t size = frame.size();
    payloads.reserve((size + chunk - 1) / chunk);
    for (size_t offset = 0; offset < size; offset += chunk) {
        Fragment payload;
        payload.prefix[0] = offset == 0 ? kStartOfPartition : kContinuation;
        payload.prefixSize = 1;
        payload.data = frame.data() + offset;
        payload.size = std::min(size - offset, chunk);
        payloads.push_back(payload);
    }
    return payloads;
}
