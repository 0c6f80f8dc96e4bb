#include "rtc/RtpPacketizer.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig) : rtpConfig(std::move(rtpConfig)) {
    if (!this->rtpConfig) throw Error("RTP packetizer needs a configuration");
}

RtpPacketizer::~RtpPacketizer() = default;

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    // Every frame is cut before any is stamped, so a frame the fragmenter refuses leaves
    // the call without packets and without a gap in the sequence numbers.
    std::vector<std::vector<binary>> fragments(messages.size());
    size_t count = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
        const auto& message = messages[m];
        if (!message) continue;
        if (message->type == Message::Control) {
            ++count;
        } else {
            fragments[m] = fragment(*message);
            count += fragments[m].size();
        }
    }

    message_vector packets;
    packets.reserve(count);
    for (size_t m = 0; m < messages.size(); ++m) {
        if (!messages[m]) continue;
        if (messages[m]->type == Message::Control) {
            packets.push_back(std::move(messages[m]));
            continue;
        }
        auto& payloads = fragments[m];
        for (size_t i = 0; i < payloads.size(); ++i) {
            auto payload = std::make_shared<binary>(std::move(payloads[i]));
            packets.push_back(packetize(std::move(payload), i + 1 == payloads.size()));
        }
    }
    messages.swap(packets);
}

message_ptr RtpPacketizer::packetize(shared_ptr<binary> payload, bool marker) {
    RtpHeader header;
    header.marker = marker;
    header.payloadType = rtpConfig->payloadType;
    header.sequenceNumber = rtpConfig->sequenceNumber++;
    header.timestamp = rtpConfig->timestamp;
    header.ssrc = rtpConfig->ssrc;

    const size_t payloadSize = payload ? payload->size() : 0;
    binary packet;
    packet.reserve(RtpHeader::FixedSize + payloadSize);
    packet.resize(RtpHeader::FixedSize);
    header.writeFixed(packet.data());
    if (payloadSize) packet.insert(packet.end(), payload->begin(), payload->end());
    return std::make_shared<Message>(std::move(packet), Message::Binary);
}

std::vector<binary> RtpPacketizer::fragment(const binary& frame) const {
    std::vector<binary> payloads;
    if (!frame.empty()) payloads.push_back(frame);
    return payloads;
}

}  // namespace rtc
