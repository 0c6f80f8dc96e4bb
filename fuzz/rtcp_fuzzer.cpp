// Incoming RTCP is outside input: the NACK responder reads every compound packet that
// reaches a track. Reading must never crash, and what it resends must be packets it sent,
// byte for byte (the responder keeps copies of its own).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rtc/RtcpNackResponder.h"
#include "rtc/RtpPacketizer.h"

namespace {

constexpr rtc::SSRC Media = 0x5EED;

std::shared_ptr<rtc::MediaHandler> SendingChain(rtc::message_vector& sent) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(Media, "fuzz", 96, 90000);
    config->sequenceNumber = 65500;  // the kept packets straddle the wrap
    auto head = std::make_shared<rtc::RtpPacketizer>(config);
    head->addToChain(std::make_shared<rtc::RtcpNackResponder>(64));
    for (int i = 0; i < 100; ++i) {
        rtc::message_vector messages{rtc::make_message(rtc::binary(1 + i % 7, std::byte(i)))};
        head->outgoingChain(messages, nullptr);
        sent.insert(sent.end(), messages.begin(), messages.end());
    }
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rtc::message_vector sent;
    static const auto chain = SendingChain(sent);

    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    size_t covered = 0;
    rtc::forEachRtcpPacket(bytes, size, [&](const rtc::RtcpHeader& header, const std::byte* packet) {
        if (packet != bytes + covered || header.packetSize < rtc::RtcpHeader::Size) std::abort();
        covered += header.packetSize;
        if (covered > size) std::abort();
    });

    rtc::message_vector incoming{rtc::make_message(rtc::binary(bytes, bytes + size), rtc::Message::Control)};
    chain->incomingChain(incoming, [](rtc::message_ptr packet) {
        const auto header = rtc::RtpHeader::parse(packet->data(), packet->size());
        if (!header || header->ssrc != Media) std::abort();
        const uint16_t index = static_cast<uint16_t>(header->sequenceNumber - 65500);
        if (index >= sent.size() || static_cast<const rtc::binary&>(*sent[index]) != *packet) std::abort();
    });
    if (incoming.size() != 1 || incoming[0]->size() != size) std::abort();

    (void)rtc::RtpHeader::parse(bytes, size);
    return 0;
}
