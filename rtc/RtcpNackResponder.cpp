/*
 * Keeps recent outgoing RTP packets and resends those that a generic NACK reports lost. Each
 * outgoing call first copies the previous call's packets into fixed slots, then records the new
 * ones by shared pointer. A packet is therefore held as it is while the transport may still
 * protect it, and is copied only at the next send. The incoming call looks each reported sequence
 * number up among the last send, then in the slots, under the same mutex.
 */
#include "rtc/RtcpNackResponder.h"

#include <algorithm>

namespace rtc {

namespace {

constexpr size_t SequenceSpace = 65536;

// The smallest power of two not below maxSize, e.g. 512 for 512 and 1024 for 600, so a slot index
// is a plain mask of the sequence number.
size_t slotCount(size_t maxSize) {
    size_t count = 1;
    while (count < maxSize) count <<= 1;
    return count;
}

}  // namespace

RtcpNackResponder::RtcpNackResponder(size_t maxSize)
    : mMaxSize(std::min(maxSize, SequenceSpace)), mSlots(mMaxSize ? slotCount(mMaxSize) : 0) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    if (mSlots.empty()) return;
    std::lock_guard lock(mMutex);
    // The last send's packets have been protected and sent by now.
    keepLastSend();
    for (const auto& message : messages) {
        if (!message || message->type == Message::Control) continue;
        const auto header = RtpHeader::parse(message->data(), message->size());
        if (!header) continue;
        // Newer is ahead by less than half the space (RFC 3550 appendix A.1).
        if (mEmpty || static_cast<int16_t>(header->sequenceNumber - mNewest) > 0) mNewest = header->sequenceNumber;
        mEmpty = false;
        mLastSend.push_back(Sent{message, header->ssrc, header->sequenceNumber});
    }
}

void RtcpNackResponder::keepLastSend() {
    const size_t mask = mSlots.size() - 1;
    for (auto& sent : mLastSend) {
        Slot& slot = mSlots[sent.sequenceNumber & mask];
        slot.bytes.assign(sent.packet->begin(), sent.packet->end());
        slot.ssrc = sent.ssrc;
        slot.sequenceNumber = sent.sequenceNumber;
        slot.wireReady = sent.packet->wireReady;
        slot.filled = true;
    }
    // Lets the packets go: their memory serves the packetizer's next frames.
    mLastSend.clear();
}

message_ptr RtcpNackResponder::find(SSRC ssrc, uint16_t sequenceNumber) const {
    // Rejects numbers a window or more behind the newest, counted modulo 65536: newest 5 and a
    // request for 65534 differ by 7, kept when the window is 512.
    if (mEmpty || static_cast<uint16_t>(mNewest - sequenceNumber) >= mMaxSize) return nullptr;
    for (const auto& sent : mLastSend)
        if (sent.sequenceNumber == sequenceNumber && sent.ssrc == ssrc) return sent.packet;
    const Slot& slot = mSlots[sequenceNumber & (mSlots.size() - 1)];
    // Another packet with the same low bits may have taken this slot, so the stored sequence
    // number and SSRC must match the request.
    if (!slot.filled || slot.sequenceNumber != sequenceNumber || slot.ssrc != ssrc) return nullptr;
    auto copy = std::make_shared<Message>(slot.bytes.begin(), slot.bytes.end(), Message::Binary);
    copy->wireReady = slot.wireReady;
    return copy;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    if (mSlots.empty() || !send) return;
    std::lock_guard lock(mMutex);
    for (const auto& message : messages) {
        if (!message || message->type != Message::Control) continue;
        forEachRtcpPacket(message->data(), message->size(), [&](const RtcpHeader& header, const byte* packet) {
            const auto nack = RtcpGenericNack::parse(header, packet);
            if (!nack) return;
            nack->forEachLost([&](uint16_t sequenceNumber) {
                if (auto found = find(nack->mediaSsrc, sequenceNumber)) send(std::move(found));
            });
        });
    }
}

}  // namespace rtc
