#include "rtc/RtcpNackResponder.h"

#include <algorithm>

namespace rtc {

namespace {

constexpr size_t SequenceSpace = 65536;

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
    for (const auto& message : messages) {
        if (!message || message->type == Message::Control) continue;
        if (auto header = RtpHeader::parse(message->data(), message->size())) store(message, *header);
    }
}

void RtcpNackResponder::store(message_ptr packet, const RtpHeader& header) {
    const uint16_t sequenceNumber = header.sequenceNumber;
    // Newer is ahead by less than half the space (RFC 3550 appendix A.1).
    if (mEmpty || static_cast<int16_t>(sequenceNumber - mNewest) > 0) mNewest = sequenceNumber;
    mEmpty = false;

    const size_t mask = mSlots.size() - 1;
    // Release the packet that just fell out of the window when it holds a slot of its own.
    const auto expired = static_cast<uint16_t>(sequenceNumber - mMaxSize);
    Entry& old = mSlots[expired & mask];
    if (old.packet && old.sequenceNumber == expired) old.packet.reset();

    mSlots[sequenceNumber & mask] = Entry{std::move(packet), header.ssrc, sequenceNumber};
}

message_ptr RtcpNackResponder::find(SSRC ssrc, uint16_t sequenceNumber) const {
    if (mEmpty || static_cast<uint16_t>(mNewest - sequenceNumber) >= mMaxSize) return nullptr;
    const Entry& entry = mSlots[sequenceNumber & (mSlots.size() - 1)];
    if (!entry.packet || entry.sequenceNumber != sequenceNumber || entry.ssrc != ssrc) return nullptr;
    return entry.packet;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    if (mSlots.empty() || !send) return;
    message_vector resend;
    for (const auto& message : messages) {
        if (!message || message->type != Message::Control) continue;
        forEachRtcpPacket(message->data(), message->size(), [&](const RtcpHeader& header, const byte* packet) {
            const auto nack = RtcpGenericNack::parse(header, packet);
            if (!nack) return;
            std::lock_guard lock(mMutex);
            nack->forEachLost([&](uint16_t sequenceNumber) {
                if (auto found = find(nack->mediaSsrc, sequenceNumber)) resend.push_back(std::move(found));
            });
        });
    }
    for (auto& packet : resend) send(std::move(packet));
}

}  // namespace rtc
