#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rtc/Common.h"
#include "rtc/Message.h"
#include "rtc/impl/SctpTransport.h"

struct socket;
struct sctp_rcvinfo;
struct sctp_assoc_change;
struct sctp_stream_reset_event;

namespace rtc::impl {

// The one usrsctp association behind an SctpTransport: its state machine, send queue and
// reassembly. usrsctp reaches it through the registry of live associations, by the id that
// it knows as the association's AF_CONN address. The threading contract is SctpTransport's.
class SctpAssociation {
public:
    using State = SctpTransport::State;
    using Config = SctpTransport::Config;
    using output_callback = SctpTransport::output_callback;
    using state_callback = SctpTransport::state_callback;

    // Registered among the live associations, where usrsctp's callbacks find it until stop().
    static shared_ptr<SctpAssociation> Create(Config config, output_callback output,
                                              message_callback receive, state_callback onState);
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    void start();
    void stop();
    void incoming(const byte* data, size_t size);
    bool send(message_ptr message);
    void closeStream(unsigned int stream);
    size_t maxMessageSize() const;
    State state() const;

    // Called by usrsctp (trampolines) and after each of our calls into it.
    void emit(const void* data, size_t size);
    void process();

    std::atomic<bool> socketEvent{false};  // set by the upcall, cleared by process()

private:
    SctpAssociation(Config config, output_callback output, message_callback receive,
                    state_callback onState);

    // Something waiting for the association: a message, or a reset of our outgoing stream.
    struct Pending {
        message_ptr message;  // null for a reset
        unsigned int stream;
        uint64_t seq;
    };
    enum class SendResult { Sent, WouldBlock, Dropped };

    // A message to hand up, or a state change when the message is null.
    struct Event {
        message_ptr message;
        State state;
    };

    void* address() const;
    struct socket* acquireSocket(std::unique_lock<std::mutex>& lock);
    void releaseSocket(std::unique_lock<std::mutex>& lock);
    void leaveLocked();
    bool othersActiveLocked() const;
    void closeSocket(struct socket* sock);

    void work();
    void inputPackets(std::unique_lock<std::mutex>& lock);
    void receiveAll();
    void handleData(const byte* data, size_t size, int flags, const sctp_rcvinfo& info);
    void handleNotification(const binary& data);
    void handleAssocChange(const sctp_assoc_change& change);
    void handleStreamReset(const sctp_stream_reset_event& event, size_t length);
    void deliverMessage(uint16_t stream, uint32_t ppid, binary data);
    void setStateLocked(State state);
    SendResult trySend(struct socket* sock, const Pending& item);
    void flush(std::unique_lock<std::mutex>& lock);
    void deliver();

    uintptr_t mId = 0;  // set by Create()
    const Config mConfig;

    mutable std::mutex mMutex;
    std::condition_variable mIdle;  // an activity ended while closing

    // Guarded by mMutex.
    output_callback mOutput;
    message_callback mReceive;
    state_callback mOnState;
    struct socket* mSocket = nullptr;
    State mState = State::Disconnected;
    bool mStarted = false;
    bool mAccepting = false;      // the socket is connecting: packets may go to usrsctp
    bool mClosing = false;        // stop() began: no new socket use, sends or deliveries
    bool mStopped = false;        // stop() is done with the socket: no output either
    bool mCloseDeferred = false;  // the last socket user closes the socket
    bool mEnded = false;          // the association is over
    uint16_t mOutboundStreams = SctpTransport::kStreams;
    std::vector<std::thread::id> mActive;       // threads inside a callback or the socket
    std::vector<std::thread::id> mSocketUsers;  // threads inside a call on mSocket
    std::deque<Pending> mSendQueue;
    uint64_t mNextSeq = 1;
    uint64_t mSentSeq = 0;  // every item up to this one has left the queue
    bool mWorking = false, mWorkAgain = false;
    bool mDelivering = false;
    std::deque<Event> mEvents;
    std::deque<binary> mInbox;       // packets for usrsctp, held from before start() on
    std::set<uint16_t> mResetsSent;  // our resets whose answer from the peer is awaited

    // Owned by the thread that holds the working role (mWorking).
    binary mReadBuffer;
    binary mPartial;
    bool mPartialOpen = false, mPartialTooLarge = false;
    uint16_t mPartialStream = 0;
    uint32_t mPartialPpid = 0;
    binary mNotification;
};

}  // namespace rtc::impl
