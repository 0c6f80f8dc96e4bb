#include "rtc/RtpPacketizer.h"

#include "rtc/impl/PacketSlabs.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig)
    : rtpConfig(std::move(rtpConfig)), mSlabs(std::make_shared<impl::PacketSlabs>()) {
    if (!this->rtpConfig) throw Error("RTP packetizer needs a configuration");
}

RtpPacketizer::~RtpPacketizer() = default;

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    // Every frame is cut before any is stamped, so a frame the fragmenter refuses leaves
    // the call without packets and without a gap in the sequence numbers.
    std::vector<std::vector<Fragment>> fragments(messages.size());
    size_t controls = 0;
    size_t count = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
        const auto& message = messages[m];
        if (!message) continue;
        if (message->type == Message::Control) {
            ++controls;
        } else {
            fragments[m] = fragment(*message);
            count += fragments[m].size();
        }
    }

    // The fragments point into the frames, which live until the swap below.
    message_vector packets;
    packets.reserve(controls + count);
    if (count > 0) mSlab = mSlabs->take(count);
    mSlabNext = 0;
    // The call's own reference goes at the end; its packets hold the slab from then on.
    struct SlabRelease {
        RtpPacketizer& packetizer;
        ~SlabRelease() { packetizer.mSlab.reset(); }
    } release{*this};
    for (size_t m = 0; m < messages.size(); ++m) {
        if (!messages[m]) continue;
        if (messages[m]->type == Message::Control) {
            packets.push_back(std::move(messages[m]));
            continue;
        }
        const auto& payloads = fragments[m];
        for (size_t i = 0; i < payloads.size(); ++i) packets.push_back(packetize(payloads[i], i + 1 == payloads.size()));
    }
    messages.swap(packets);
}

message_ptr RtpPacketizer::packetize(shared_ptr<binary> payload, bool marker) {
    Fragment whole;
    if (payload) {
        whole.data = payload->data();
        whole.size = payload->size();
    }
    return packetize(whole, marker);
}

message_ptr RtpPacketizer::packetize(const Fragment& fragment, bool marker) {
    RtpHeader header;
    header.marker = marker;
    header.payloadType = rtpConfig->payloadType;
    header.sequenceNumber = rtpConfig->sequenceNumber++;
    header.timestamp = rtpConfig->timestamp;
    header.ssrc = rtpConfig->ssrc;

    const size_t size = RtpHeader::FixedSize + fragment.prefixSize + fragment.size;
    message_ptr packet;
    if (mSlab && mSlabNext < mSlab->packets.size()) {
        // A reused packet keeps its buffer; only what it was is reset.
        Message& reused = mSlab->packets[mSlabNext++];
        reused.clear();
        reused.type = Message::Binary;
        reused.stream = 0;
        reused.wireReady = false;
        packet = message_ptr(mSlab, &reused);
    } else {
        packet = std::make_shared<Message>(binary(), Message::Binary);
    }
    packet->reserve(size + TrailerRoom);
    packet->resize(RtpHeader::FixedSize);
    header.writeFixed(packet->data());
    packet->insert(packet->end(), fragment.prefix.begin(), fragment.prefix.begin() + fragment.prefixSize);
    if (fragment.size) packet->insert(packet->end(), fragment.data, fragment.data + fragment.size);
    return packet;
}

std::vector<RtpPacketizer::Fragment> RtpPacketizer::fragment(const binary& frame) const {
    std::vector<Fragment> payloads;
    if (!frame.empty()) payloads.push_back(Fragment{{}, 0, frame.data(), frame.size()});
    return payloads;
}

}  // namespace rtc
