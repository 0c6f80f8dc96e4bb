/*
 * Turns what usrsctp hands up into events, and what callers send into socket calls. receiveAll()
 * is run by the thread holding the working role and reads until the socket is empty. It routes
 * notification pieces to handleNotification() and data pieces to handleData(), which reassembles
 * them and passes whole messages to deliverMessage() to be queued as events under mMutex. send()
 * and closeStream() append Pending items with rising sequence numbers to mSendQueue, and flush()
 * passes them to trySend() in order while the association is Connected.
 */
#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "rtc/impl/SctpAssociation.h"

// The association's messages: reads, reassembly and notifications coming in, the send
// queue going out.

namespace rtc::impl {

namespace {

// RFC 8831 section 8.
enum Ppid : uint32_t {
    // Any payload protocol value outside this list is dropped by deliverMessage().
    PpidControl = 50,
    PpidString = 51,
    PpidBinary = 53,
    PpidStringEmpty = 56,
    PpidBinaryEmpty = 57,
};

// Both values are checked because platforms may define them differently; any other error counts as
// a refusal.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void SctpAssociation::receiveAll() {
    for (;;) {
        sctp_rcvinfo info{};
        socklen_t infoLength = sizeof(info);
        unsigned int infoType = SCTP_RECVV_NOINFO;
        int flags = 0;
        ssize_t n;
        {
            std::unique_lock lock(mMutex);
            // A null socket means stop() has begun or start() has not set one up yet, so reading
            // ends.
            struct socket* sock = acquireSocket(lock);
            if (!sock) return;
            lock.unlock();
            // mMutex is released around this call, as around every call into usrsctp, because
            // usrsctp may call the output function, which locks it.
            n = usrsctp_recvv(sock, mReadBuffer.data(), mReadBuffer.size(), nullptr, nullptr, &info,
                              &infoLength, &infoType, &flags);
            lock.lock();
            releaseSocket(lock);
        }
        // errno is not examined here, so a would-block and an error end the loop alike.
        if (n <= 0) return;  // nothing more now (or the association is gone)
        // Without receive info, the stream and ppid become 0, so deliverMessage() drops such data
        // as an unknown payload.
        if (infoType != SCTP_RECVV_RCVINFO) info = sctp_rcvinfo{};
        if (flags & MSG_NOTIFICATION) {
            // A notification can span several reads; its pieces accumulate until MSG_EOR.
            mNotification.insert(mNotification.end(), mReadBuffer.begin(), mReadBuffer.begin() + n);
            if (flags & MSG_EOR) {
                handleNotification(mNotification);
                mNotification.clear();
            }
        } else {
            // The read buffer holds kReadChunk (64 KiB), so a larger message arrives without
            // MSG_EOR on every read but its last.
            handleData(mReadBuffer.data(), static_cast<size_t>(n), flags, info);
        }
    }
}

void SctpAssociation::handleData(const byte* data, size_t size, int flags, const sctp_rcvinfo& info) {
    uint16_t stream = info.rcv_sid;
    uint32_t ppid = ntohl(info.rcv_ppid);
    bool complete = flags & MSG_EOR;
    // A whole message with nothing pending skips the reassembly buffer.
    if (!mPartialOpen && complete) {
        deliverMessage(stream, ppid, binary(data, data + size));
        return;
    }
    // A piece on a stream other than the open one discards what was gathered and starts over with
    // this stream and ppid.
    if (!mPartialOpen || stream != mPartialStream) {
        mPartial.clear();
        mPartialOpen = true;
        mPartialTooLarge = false;
        mPartialStream = stream;
        mPartialPpid = ppid;
    }
    // Once over the limit, later pieces of the same message are skipped until MSG_EOR, so the
    // oversized message is dropped whole instead of truncated.
    if (!mPartialTooLarge) {
        if (mPartial.size() + size > kLocalMaxMessageSize) {
            // Larger than we announced: dropped whole, the association carries on.
            mPartialTooLarge = true;
            // Swapping with an empty vector frees the capacity, which clear() would keep.
            binary().swap(mPartial);
        } else {
            mPartial.insert(mPartial.end(), data, data + size);
        }
    }
    if (complete) {
        if (!mPartialTooLarge) deliverMessage(mPartialStream, mPartialPpid, std::move(mPartial));
        // Leaves the moved-from buffer empty and without capacity for the next message.
        binary().swap(mPartial);
        mPartialOpen = false;
    }
}

void SctpAssociation::deliverMessage(uint16_t stream, uint32_t ppid, binary data) {
    Message::Type type;
    switch (ppid) {
        case PpidControl: type = Message::Control; break;
        case PpidString: type = Message::String; break;
        case PpidBinary: type = Message::Binary; break;
        // The single byte that carries an empty message is not part of it (RFC 8831 section 6.6).
        case PpidStringEmpty: type = Message::String; data.clear(); break;
        case PpidBinaryEmpty: type = Message::Binary; data.clear(); break;
        default: return;  // deprecated or unknown payload protocol
    }
    // The Event's state is ignored for a message; a non-null message marks the kind. stop() clears
    // mEvents when it begins, so a message read after that is discarded here.
    auto message = make_message(std::move(data), type, stream);
    std::lock_guard lock(mMutex);
    if (!mClosing) mEvents.push_back({std::move(message), State::Disconnected});
}

void SctpAssociation::handleNotification(const binary& data) {
    // Too short to hold even the header, so it is ignored.
    if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification notification{};
    // The copy goes into a zeroed union, so fields beyond a short notification read as zeros and
    // nothing is read past the buffer.
    std::memcpy(&notification, data.data(), std::min(data.size(), sizeof(notification)));
    switch (notification.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            if (data.size() >= sizeof(sctp_assoc_change)) handleAssocChange(notification.sn_assoc_change);
            break;
        case SCTP_PARTIAL_DELIVERY_EVENT:
            // An aborted partial delivery discards the message being reassembled without
            // delivering it.
            if (notification.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
                binary().swap(mPartial);
                mPartialOpen = false;
            }
            break;
        case SCTP_STREAM_RESET_EVENT: {
            // The stream list follows the fixed part; read it from the whole buffer.
            if (data.size() < sizeof(sctp_stream_reset_event)) break;
            // The whole buffer length is passed so that handleStreamReset() can bound the stream
            // list.
            handleStreamReset(*reinterpret_cast<const sctp_stream_reset_event*>(data.data()), data.size());
            break;
        }
        case SCTP_SENDER_DRY_EVENT:
            break;  // process() flushes after every read
        default:
            break;
    }
}

void SctpAssociation::handleAssocChange(const sctp_assoc_change& change) {
    std::lock_guard lock(mMutex);
    if (mClosing) return;
    switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
            // The peer may grant fewer outbound streams than requested; send() and closeStream()
            // check against this count. A zero keeps the previous count.
            if (change.sac_outbound_streams > 0) mOutboundStreams = change.sac_outbound_streams;
            setStateLocked(State::Connected);
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
            // mEnded makes send() throw and closeStream() return early. The queue is cleared
            // because nothing more can go out.
            mEnded = true;
            mSendQueue.clear();
            // Losing a connected association is a disconnect; losing it before it connected is a
            // failure. For example, Connecting followed by COMM_LOST gives Failed.
            setStateLocked(mState == State::Connected ? State::Disconnected : State::Failed);
            break;
        case SCTP_CANT_STR_ASSOC:
            mEnded = true;
            mSendQueue.clear();
            setStateLocked(State::Failed);
            break;
        default:
            break;
    }
}

void SctpAssociation::handleStreamReset(const sctp_stream_reset_event& event, size_t length) {
    // Only successful resets of our incoming streams are acted on.
    if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
    if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    size_t fixed = offsetof(sctp_stream_reset_event, strreset_stream_list);
    size_t total = std::min<size_t>(event.strreset_length, length);
    // Counts the uint16_t entries after the fixed part, bounded by both the reported length and
    // the bytes received. For example, a total 4 bytes past the fixed part gives two streams, and
    // a total at or below it gives none.
    size_t count = total > fixed ? (total - fixed) / sizeof(uint16_t) : 0;
    const auto* list = reinterpret_cast<const byte*>(&event) + fixed;
    for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        // Read with memcpy, so no alignment is assumed for the list.
        std::memcpy(&stream, list + i * sizeof(uint16_t), sizeof(stream));
        // The lock is taken per stream, so the mClosing check covers each one.
        std::lock_guard lock(mMutex);
        if (mClosing) return;
        // Hands the receive function a Reset message for the stream.
        mEvents.push_back({make_message(0, Message::Reset, stream), State::Disconnected});
        // Our side was reset first: the peer's reset completes the close. Otherwise answer
        // it by resetting our outgoing side too (RFC 8831 section 6.7).
        if (mResetsSent.erase(stream) == 0) mSendQueue.push_back({nullptr, stream, mNextSeq++});
    }
}

void SctpAssociation::setStateLocked(State state) {
    // Repeated states are not reported; a SCTP_RESTART while Connected queues no second Connected
    // event.
    if (mState == state) return;
    mState = state;
    mEvents.push_back({nullptr, state});
}

// ---------------------------------------------------------------------------------------
// Sending: messages and resets leave one queue in order.

bool SctpAssociation::send(message_ptr message) {
    if (!message) throw Error("cannot send a null message");
    if (message->type == Message::Reset) throw Error("a stream is reset with closeStream(), not sent");
    if (message->type == Message::Control && message->empty()) throw Error("empty control message");
    // The limit comes from the remote's announced maximum through maxMessageSize().
    size_t limit = maxMessageSize();
    if (message->size() > limit)
        throw Error("message of " + std::to_string(message->size()) +
                    " bytes exceeds the maximum message size of " + std::to_string(limit) + " bytes");
    uint64_t seq;
    {
        std::lock_guard lock(mMutex);
        if (mClosing || mEnded) throw Error("SCTP transport is closed");
        if (message->stream >= mOutboundStreams)
            throw Error("stream " + std::to_string(message->stream) + " is out of range");
        // Sequence numbers start at 1, so an mSentSeq of 0 means nothing has left the queue.
        seq = mNextSeq++;
        // The stream field of a Pending is read only for resets; a message carries its own stream.
        mSendQueue.push_back({std::move(message), 0, seq});
    }
    // Flushes on this thread, or leaves the work to the thread that already holds the working
    // role.
    process();
    std::lock_guard lock(mMutex);
    // mSentSeq also moves past items that usrsctp refused, so true means the item left the queue,
    // not that it was accepted. False means it is still queued.
    return mSentSeq >= seq;
}

void SctpAssociation::closeStream(unsigned int stream) {
    {
        std::lock_guard lock(mMutex);
        if (mClosing || mEnded) return;  // the whole association is gone already
        if (stream >= mOutboundStreams) throw Error("stream " + std::to_string(stream) + " is out of range");
        if (!mResetsSent.insert(static_cast<uint16_t>(stream)).second) return;  // already closing
        // Queued behind earlier messages, so the reset follows their data.
        mSendQueue.push_back({nullptr, stream, mNextSeq++});
    }
    process();
}

SctpAssociation::SendResult SctpAssociation::trySend(struct socket* sock, const Pending& item) {
    if (!item.message) {
        // The stream list follows the fixed part of the request.
        alignas(sctp_reset_streams) byte request[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
        auto* header = reinterpret_cast<sctp_reset_streams*>(request);
        header->srs_assoc_id = SCTP_ALL_ASSOC;
        header->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        header->srs_number_streams = 1;
        uint16_t stream = static_cast<uint16_t>(item.stream);
        // The stream id is copied into the trailing list with memcpy, because the request is a raw
        // byte buffer.
        std::memcpy(request + sizeof(sctp_reset_streams), &stream, sizeof(stream));
        // usrsctp holds the request until the stream's queued data has gone (RFC 6525 section 5.1.2).
        if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, sizeof(request)) == 0)
            return SendResult::Sent;
        return wouldBlock(errno) ? SendResult::WouldBlock : SendResult::Dropped;
    }

    const Message& message = *item.message;
    uint32_t ppid;
    switch (message.type) {
        case Message::Control: ppid = PpidControl; break;
        case Message::String: ppid = message.empty() ? PpidStringEmpty : PpidString; break;
        // send() rejects empty Control messages, so Control needs no empty ppid. Every type other
        // than Control and String goes out as Binary.
        default: ppid = message.empty() ? PpidBinaryEmpty : PpidBinary; break;
    }
    // SCTP carries no empty user message: one zero byte stands for it (RFC 8831 section 6.6).
    static const byte kEmpty[1] = {byte{0}};
    const void* data = message.empty() ? static_cast<const void*>(kEmpty) : message.data();
    size_t size = message.empty() ? 1 : message.size();

    sctp_sendv_spa spa{};
    // Only the stream and ppid are set; the other send info fields stay zero.
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(message.stream);
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
        ssize_t n = usrsctp_sendv(sock, data, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
    if (n >= 0) return SendResult::Sent;
    return wouldBlock(errno) ? SendResult::WouldBlock : SendResult::Dropped;
}

void SctpAssociation::flush(std::unique_lock<std::mutex>& lock) {
    while (!mSendQueue.empty() && mState == State::Connected) {
        // Copied, not moved, so the item stays at the front if the send would block.
        Pending item = mSendQueue.front();
        struct socket* sock = acquireSocket(lock);
        // stop() has begun and cleared the queue there.
        if (!sock) return;
        lock.unlock();
        SendResult result = trySend(sock, item);
        // The lock is retaken before releaseSocket(), which expects it held and may close a
        // deferred socket.
        lock.lock();
        releaseSocket(lock);
        if (result == SendResult::WouldBlock) return;  // the next acknowledgement brings us back
        // A message that usrsctp refuses outright (a stream beyond what the peer granted)
        // cannot go later either.
        if (!mSendQueue.empty() && mSendQueue.front().seq == item.seq) mSendQueue.pop_front();
        // Items leave in sequence order, so the last one taken off bounds all those before it. The
        // front check above covers handleAssocChange() or stop() clearing the queue while the lock
        // was released.
        mSentSeq = item.seq;
    }
}

}  // namespace rtc::impl
