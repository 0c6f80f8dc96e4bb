/*
 * Links media handlers into a singly linked chain, each holding a shared pointer to the next, and
 * runs each operation from the link it is called on to the end. The base operations do nothing and
 * report nothing handled, so a subclass overrides only the ones it needs. The chain calls and
 * last() use shared_from_this, so the link they start from must be owned by a shared_ptr.
 */
#include "rtc/MediaHandler.h"

namespace rtc {

void MediaHandler::media(const Description::Media&) {}
void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}
bool MediaHandler::requestKeyframe(const message_callback&) { return false; }
bool MediaHandler::requestBitrate(unsigned int, const message_callback&) { return false; }

void MediaHandler::addToChain(shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(shared_ptr<MediaHandler> handler) { mNext = std::move(handler); }

shared_ptr<MediaHandler> MediaHandler::next() { return mNext; }

shared_ptr<const MediaHandler> MediaHandler::next() const { return mNext; }

// Follows the links until one has no successor; on a lone link it returns that link itself.
shared_ptr<MediaHandler> MediaHandler::last() {
    shared_ptr<MediaHandler> link = shared_from_this();
    while (link->mNext) link = link->mNext;
    return link;
}

void MediaHandler::mediaChain(const Description::Media& desc) {
    for (auto link = shared_from_this(); link; link = link->mNext) link->media(desc);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    for (auto link = shared_from_this(); link; link = link->mNext) link->incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    for (auto link = shared_from_this(); link; link = link->mNext) link->outgoing(messages, send);
}

bool MediaHandler::requestKeyframeChain(const message_callback& send) {
    bool handled = false;
    // The call comes before the ||, so every link is asked even after an earlier one handled the
    // request; with handled first, short-circuiting would skip the rest.
    for (auto link = shared_from_this(); link; link = link->mNext) handled = link->requestKeyframe(send) || handled;
    return handled;
}

bool MediaHandler::requestBitrateChain(unsigned int bitrate, const message_callback& send) {
    bool handled = false;
    for (auto link = shared_from_this(); link; link = link->mNext)
        handled = link->requestBitrate(bitrate, send) || handled;
    return handled;
}

}  // namespace rtc
