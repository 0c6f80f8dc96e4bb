#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "rtc/DataChannel.h"
#include "rtc/Message.h"
#include "rtc/impl/SctpTransport.h"
#include "rtc/impl/Callback.h"
#include "rtc/impl/Processor.h"

namespace rtc::impl {

class PeerConnection;

// One channel on the association of its peer connection. Its handlers run on the
// connection's processor; the connection keeps it alive while its stream is in use.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    DataChannel(weak_ptr<PeerConnection> pc, shared_ptr<Processor> processor, string label, string protocol,
                bool negotiated, optional<uint16_t> stream);

    optional<uint16_t> stream() const;
    string label() const { return mLabel; }
    string protocol() const { return mProtocol; }
    bool negotiated() const { return mNegotiated; }
    bool isOpen() const { return mOpen; }
    bool isClosed() const { return mClosed; }
    size_t maxMessageSize() const;

    bool send(message_ptr message);
    // By the user: no handler starts after this returns.
    void close();
    void setMessageCallback(std::function<void(message_variant)> callback);
    // An open event that found no handler is delivered to the next one set.
    void setOpenCallback(std::function<void()> callback);

    // By the peer connection, on the transport's threads.
    void assignStream(uint16_t stream);
    // Starts the channel on the association: DCEP OPEN, or open at once when negotiated.
    void open(const shared_ptr<SctpTransport>& sctp);
    // A channel the peer opened: open from the start on its stream.
    void openIncoming(const shared_ptr<SctpTransport>& sctp);
    // DATA_CHANNEL_ACK, or a first message that implies it.
    void acknowledged();
    void incoming(message_ptr message);
    // The peer reset its stream or the connection ended: reports onClosed.
    void remoteClosed();
    // The connection was closed by its owner: no more handlers.
    void closeQuietly();

    Callback<> openCallback;
    Callback<> closedCallback;
    Callback<string> errorCallback;

private:
    void markOpen();
    void announceOpen();
    void drain();
    bool shutDown();  // true for the call that closed it

    const weak_ptr<PeerConnection> mPeerConnection;
    const shared_ptr<Processor> mProcessor;
    const string mLabel;
    const string mProtocol;
    const bool mNegotiated;

    mutable std::mutex mMutex;
    optional<uint16_t> mStream;              // guarded by mMutex
    weak_ptr<SctpTransport> mSctp;           // guarded by mMutex
    std::deque<message_ptr> mInbox;          // guarded by mMutex: for the message handler
    std::function<void(message_variant)> mMessageCallback;  // guarded by mMutex
    std::atomic<bool> mStarted{false};  // open() ran: DCEP OPEN sent at most once
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mOpenUnheard{false};  // processor: opened while no handler was set
};

}  // namespace rtc::impl
