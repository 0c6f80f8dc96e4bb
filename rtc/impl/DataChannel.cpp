#include "rtc/impl/DataChannel.h"

#include "rtc/impl/Dcep.h"
#include "rtc/impl/MessageSize.h"
#include "rtc/impl/PeerConnection.h"

namespace rtc::impl {

namespace {

// Messages held for a message handler that is not set yet; a peer that keeps sending to
// a channel nobody reads must not grow them without end.
constexpr size_t kMaxHeldMessages = 1024;

}  // namespace

DataChannel::DataChannel(weak_ptr<PeerConnection> pc, shared_ptr<Processor> processor, string label,
                         string protocol, bool negotiated, optional<uint16_t> stream)
    : mPeerConnection(std::move(pc)),
      mProcessor(std::move(processor)),
      mLabel(std::move(label)),
      mProtocol(std::move(protocol)),
      mNegotiated(negotiated),
      mStream(stream) {}

optional<uint16_t> DataChannel::stream() const {
    std::lock_guard lock(mMutex);
    return mStream;
}

void DataChannel::assignStream(uint16_t stream) {
    std::lock_guard lock(mMutex);
    mStream = stream;
}

size_t DataChannel::maxMessageSize() const {
    shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard lock(mMutex);
        sctp = mSctp.lock();
    }
    if (sctp) return sctp->maxMessageSize();
    auto pc = mPeerConnection.lock();
    // A channel whose peer connection is gone knows nothing of the peer.
    return pc ? pc->maxMessageSize() : impl::maxMessageSize(nullopt);
}

bool DataChannel::send(message_ptr message) {
    if (mClosed) throw Error("DataChannel is closed");
    shared_ptr<SctpTransport> sctp;
    optional<uint16_t> stream;
    {
        std::lock_guard lock(mMutex);
        sctp = mSctp.lock();
        stream = mStream;
    }
    if (!mOpen || !sctp || !stream) throw Error("DataChannel is not open");
    size_t limit = sctp->maxMessageSize();
    if (message->size() > limit)
        throw Error("message of " + std::to_string(message->size()) +
                    " bytes exceeds the data channel's maximum message size of " + std::to_string(limit) + " bytes");
    message->stream = *stream;
    return sctp->send(std::move(message));
}

void DataChannel::setMessageCallback(std::function<void(message_variant)> callback) {
    bool held;
    {
        std::lock_guard lock(mMutex);
        if (mClosed && !callback) return;
        mMessageCallback = std::move(callback);
        held = !mInbox.empty() && mMessageCallback;
    }
    if (held) mProcessor->enqueue([self = shared_from_this()] { self->drain(); });
}

void DataChannel::open(const shared_ptr<SctpTransport>& sctp) {
    optional<uint16_t> stream;
    {
        std::lock_guard lock(mMutex);
        mSctp = sctp;
        stream = mStream;
    }
    if (mClosed || !stream || mStarted.exchange(true)) return;
    if (mNegotiated) {
        markOpen();
        return;
    }
    try {
        dcep::OpenRequest request;
        request.label = mLabel;
        request.protocol = mProtocol;
        sctp->send(make_message(dcep::encodeOpen(request), Message::Control, *stream));
    } catch (const std::exception& e) {
        mProcessor->enqueue([self = shared_from_this(), text = string(e.what())] { self->errorCallback.call(text); });
    }
}

void DataChannel::openIncoming(const shared_ptr<SctpTransport>& sctp) {
    {
        std::lock_guard lock(mMutex);
        mSctp = sctp;
    }
    markOpen();
}

void DataChannel::acknowledged() { markOpen(); }

void DataChannel::markOpen() {
    if (mClosed || mOpen.exchange(true)) return;
    mProcessor->enqueue([self = shared_from_this()] { self->announceOpen(); });
}

// Processor. A channel created on a running association may open before its creator has
// set the handler: the event waits for the handler instead of being lost.
void DataChannel::announceOpen() {
    if (mClosed) return;
    if (!openCallback.call()) mOpenUnheard = true;
}

void DataChannel::setOpenCallback(std::function<void()> callback) {
    const bool set = static_cast<bool>(callback);
    openCallback.set(std::move(callback));
    // Queued behind the open event, if that is still to run.
    if (set)
        mProcessor->enqueue([self = shared_from_this()] {
            if (self->mOpenUnheard.exchange(false)) self->announceOpen();
        });
}

void DataChannel::incoming(message_ptr message) {
    if (mClosed) return;
    // RFC 8832 section 6: the peer sends on the stream only once it has our OPEN, so a
    // message that overtakes a lost ACK still opens the channel.
    if (!mOpen) markOpen();
    {
        std::lock_guard lock(mMutex);
        if (!mMessageCallback && mInbox.size() >= kMaxHeldMessages) return;
        mInbox.push_back(std::move(message));
        if (mInbox.size() > 1 || !mMessageCallback) return;  // a drain is due already or set later
    }
    mProcessor->enqueue([self = shared_from_this()] { self->drain(); });
}

// Processor: hands held messages to the message handler, oldest first.
void DataChannel::drain() {
    for (;;) {
        message_ptr message;
        std::function<void(message_variant)> callback;
        {
            std::lock_guard lock(mMutex);
            if (mInbox.empty() || !mMessageCallback) return;
            // The front stays queued while its handler runs, so that a message arriving
            // meanwhile sees a drain in progress and does not schedule another.
            message = mInbox.front();
            callback = mMessageCallback;
        }
        try {
            if (message->type == Message::String)
                callback(string(reinterpret_cast<const char*>(message->data()), message->size()));
            else
                callback(binary(std::move(*message)));
        } catch (...) {
            // A handler that throws loses its own message only: left at the front, that
            // message would hold back every later one, since no new drain is scheduled
            // while the inbox is not empty.
        }
        std::lock_guard lock(mMutex);
        if (!mInbox.empty() && mInbox.front() == message) mInbox.pop_front();
    }
}

bool DataChannel::shutDown() {
    if (mClosed.exchange(true)) return false;
    mOpen = false;
    return true;
}

void DataChannel::close() {
    bool first = shutDown();
    openCallback.reset();
    closedCallback.reset();
    errorCallback.reset();
    shared_ptr<SctpTransport> sctp;
    optional<uint16_t> stream;
    {
        std::lock_guard lock(mMutex);
        mMessageCallback = nullptr;
        mInbox.clear();
        sctp = mSctp.lock();
        stream = mStream;
    }
    if (!first || !sctp || !stream) return;
    try {
        // RFC 8831 section 6.7: closing is a reset of our outgoing stream.
        sctp->closeStream(*stream);
    } catch (const std::exception&) {
        // The association is gone: the channel is closed all the same.
    }
}

void DataChannel::closeQuietly() {
    shutDown();
    openCallback.reset();
    closedCallback.reset();
    errorCallback.reset();
    std::lock_guard lock(mMutex);
    mMessageCallback = nullptr;
    mInbox.clear();
}

void DataChannel::remoteClosed() {
    if (!shutDown()) return;
    mProcessor->enqueue([self = shared_from_this()] { self->closedCallback.call(); });
}

}  // namespace rtc::impl
