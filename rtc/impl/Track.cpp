/*
 * Holds a track's media description and handler and a weak reference to its DtlsSrtpTransport.
 * Both are copied under mMutex before use, so the handler chains and sends run without that lock.
 * open() sets the transport and the open flag, and close() clears them. send() passes outgoing
 * media through the handler's outgoingChain, and incoming() passes RTCP through incomingChain,
 * with replies sent straight to the transport.
 */
#include "rtc/impl/Track.h"

namespace rtc::impl {

Track::Track(Description::Media description) : mMid(description.mid()), mDescription(std::move(description)) {}

Description::Media Track::description() const {
    std::lock_guard lock(mMutex);
    return mDescription;
}

void Track::setMediaHandler(shared_ptr<MediaHandler> handler) {
    Description::Media description = this->description();
    // mediaChain runs on a copy of the description before mMutex is taken.
    if (handler) handler->mediaChain(description);
    std::lock_guard lock(mMutex);
    mHandler = std::move(handler);
}

shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard lock(mMutex);
    return mHandler;
}

void Track::sendToTransport(const shared_ptr<DtlsSrtpTransport>& transport, const message_ptr& message) {
    transport->sendMedia(message);
}

bool Track::send(message_ptr message) {
    if (mClosed) throw Error("Track is closed");
    shared_ptr<DtlsSrtpTransport> transport;
    shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mMutex);
        transport = mTransport.lock();
        handler = mHandler;
    }
    if (!mOpen || !transport) return false;
    message_vector messages{std::move(message)};
    // mSendMutex keeps one send()'s handler output and transport sends from interleaving with
    // another's.
    std::lock_guard sendLock(mSendMutex);
    if (handler)
        handler->outgoingChain(messages, [&](message_ptr extra) { sendToTransport(transport, extra); });
    // The frame's packets leave together, in order.
    return transport->sendMedia(messages) && !messages.empty();
}

void Track::incoming(message_ptr rtcp) {
    shared_ptr<DtlsSrtpTransport> transport;
    shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mMutex);
        transport = mTransport.lock();
        handler = mHandler;
    }
    if (!handler || !transport || !mOpen) return;
    message_vector messages{std::move(rtcp)};
    handler->incomingChain(messages, [&](message_ptr reply) { sendToTransport(transport, reply); });
}

bool Track::open(shared_ptr<DtlsSrtpTransport> transport) {
    if (mClosed) return false;
    {
        std::lock_guard lock(mMutex);
        mTransport = std::move(transport);
    }
    bool wasOpen = mOpen.exchange(true);
    // Rechecking after setting mOpen catches a close() that ran between the first check and the
    // exchange.
    if (mClosed) {  // closed meanwhile: it stays closed
        mOpen = false;
        return false;
    }
    return !wasOpen;
}

bool Track::markClosed() {
    mOpen = false;
    // True only for the call that first marks the track closed.
    return !mClosed.exchange(true);
}

void Track::close() {
    markClosed();
    openCallback.reset();
    closedCallback.reset();
    errorCallback.reset();
    std::lock_guard lock(mMutex);
    mTransport.reset();
}

}  // namespace rtc::impl
