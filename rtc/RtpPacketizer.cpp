#include "rtc/RtpPacketizer.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig) : rtpConfig(std::move(rtpConfig)) {
    if (!this->rtpConfig) throw Error("RTP packetizer needs a configuration");
}

RtpPacketizer::~RtpPacketizer() = default;

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    message_vector packets;
    packets.reserve(messages.size());
    for (auto& message : messages) {
        if (!message) continue;
        if (message->type == Message::Control) {
            packets.push_back(std::move(message));
            continue;
        }
        auto payloads = fragment(*message);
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
