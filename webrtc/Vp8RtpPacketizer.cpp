#include "webrtc/Vp8RtpPacketizer.h"

#include <algorithm>

namespace {

// S = 1 on the first packet of a frame; no extension octets, partition index 0.
constexpr std::byte kStartOfPartition{0x10};
constexpr std::byte kContinuation{0x00};

}  // namespace

Vp8RtpPacketizer::Vp8RtpPacketizer(std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig)
    : rtc::RtpPacketizer(std::move(rtpConfig)) {}

void Vp8RtpPacketizer::outgoing(rtc::message_vector& messages, const rtc::message_callback&) {
    rtc::message_vector packets;
    const size_t chunk = std::max<size_t>(maxPayloadSize > 0 ? maxPayloadSize - 1u : 0u, 1u);
    for (const auto& frame : messages) {
        if (!frame || frame->empty()) continue;
        const size_t size = frame->size();
        for (size_t offset = 0; offset < size;) {
            const size_t length = std::min(size - offset, chunk);
            // The descriptor and the frame's bytes go straight into the packet.
            Fragment payload;
            payload.prefix[0] = offset == 0 ? kStartOfPartition : kContinuation;
            payload.prefixSize = 1;
            payload.data = frame->data() + offset;
            payload.size = length;
            offset += length;
            packets.push_back(packetize(payload, offset >= size));
        }
    }
    messages.swap(packets);
}
