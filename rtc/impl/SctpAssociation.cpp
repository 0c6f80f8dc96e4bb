#include "rtc/impl/SctpAssociation.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "rtc/impl/Registry.h"

namespace rtc::impl {

namespace {

using Clock = std::chrono::steady_clock;

// SCTP packets of at most 1200 bytes leave room for DTLS, UDP and IP headers on any path
// (RFC 8831 section 5). usrsctp leaves the 12-byte common header of an AF_CONN packet out
// of its path MTU.
constexpr uint32_t kMaxPacketSize = 1200;
constexpr uint32_t kPathMtu = kMaxPacketSize - 12;
// Room for the largest message plus what is still waiting for acknowledgement.
constexpr int kSendBuffer = 2 * SctpTransport::kSendLimit;
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxEarlyPackets = 64;

Registry<SctpAssociation>& registry() { return Registry<SctpAssociation>::Instance(); }

// usrsctp calls this with its own locks held; it only reaches a live association.
void onSocketEvent(struct socket* /*sock*/, void* arg, int /*flags*/) {
    if (auto association = registry().get(arg)) association->socketEvent = true;
}

template <typename T>
bool setOption(struct socket* sock, int level, int name, const T& value) {
    return usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) == 0;
}

sockaddr_conn connAddress(void* address, uint16_t port) {
    sockaddr_conn sconn{};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = htons(port);
    sconn.sconn_addr = address;
    return sconn;
}

}  // namespace

shared_ptr<SctpAssociation> SctpAssociation::Create(Config config, output_callback output,
                                                     message_callback receive,
                                                     state_callback onState) {
    shared_ptr<SctpAssociation> association(
        new SctpAssociation(config, std::move(output), std::move(receive), std::move(onState)));
    association->mId = registry().add(association);
    return association;
}

SctpAssociation::SctpAssociation(Config config, output_callback output, message_callback receive,
                                 state_callback onState)
    : mConfig(config),
      mOutput(std::move(output)),
      mReceive(std::move(receive)),
      mOnState(std::move(onState)),
      mReadBuffer(kReadChunk) {}

void* SctpAssociation::address() const { return Registry<SctpAssociation>::handle(mId); }

void SctpAssociation::start() {
    {
        std::lock_guard lock(mMutex);
        if (mClosing) throw Error("SCTP transport is closed");
        if (mStarted) return;
        mStarted = true;
    }

    usrsctp_register_address(address());
    struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) {
        usrsctp_deregister_address(address());
        throw Error("SCTP socket creation failed: " + string(std::strerror(errno)));
    }

    auto fail = [&](const char* what) {
        int error = errno;
        closeSocket(sock);
        throw Error(string("SCTP ") + what + " failed: " + std::strerror(error));
    };

    if (usrsctp_set_non_blocking(sock, 1) != 0) fail("non-blocking mode");
    if (usrsctp_set_upcall(sock, onSocketEvent, address()) != 0) fail("upcall");

    // Abort at once on close rather than linger in a graceful shutdown.
    struct linger linger{};
    linger.l_onoff = 1;
    linger.l_linger = 0;
    if (!setOption(sock, SOL_SOCKET, SO_LINGER, linger)) fail("SO_LINGER");
    if (!setOption(sock, SOL_SOCKET, SO_SNDBUF, kSendBuffer)) fail("SO_SNDBUF");
    if (!setOption(sock, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer)) fail("SO_RCVBUF");

    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    if (!setOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) fail("stream reset");

    if (!setOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, 1)) fail("SCTP_RECVRCVINFO");
    // Small messages go at once (no Nagle).
    if (!setOption(sock, IPPROTO_SCTP, SCTP_NODELAY, 1)) fail("SCTP_NODELAY");
    // Pieces of one message are never interleaved with another (RFC 6458 section 8.1.20),
    // so one reassembly buffer is enough.
    if (!setOption(sock, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, 0)) fail("SCTP_FRAGMENT_INTERLEAVE");

    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_PARTIAL_DELIVERY_EVENT, SCTP_STREAM_RESET_EVENT,
                          SCTP_SENDER_DRY_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_FUTURE_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        if (!setOption(sock, IPPROTO_SCTP, SCTP_EVENT, event)) fail("event subscription");
    }

    sctp_initmsg init{};
    init.sinit_num_ostreams = SctpTransport::kStreams;
    init.sinit_max_instreams = SctpTransport::kStreams;
    if (!setOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init)) fail("SCTP_INITMSG");

    // The path MTU is fixed: PMTU discovery cannot see through DTLS and ICE.
    sctp_paddrparams params{};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kPathMtu;
    if (!setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) fail("path MTU");

    sockaddr_conn local = connAddress(address(), mConfig.localPort);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) fail("bind");

    // Both ends send INIT; the collision resolves to one association (RFC 4960 section 5.2.1).
    // No other thread knows the socket yet.
    sockaddr_conn remote = connAddress(address(), mConfig.remotePort);
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS)
        fail("connect");

    bool closing;
    {
        std::lock_guard lock(mMutex);
        closing = mClosing;
        if (!closing) {
            mSocket = sock;
            mAccepting = true;
            setStateLocked(State::Connecting);
        }
    }
    if (closing) {
        closeSocket(sock);  // stop() came while the socket was being set up
        return;
    }
    socketEvent = true;
    process();
}

void SctpAssociation::stop() {
    std::unique_lock lock(mMutex);
    if (mClosing) return;
    mClosing = true;
    mSendQueue.clear();
    mEvents.clear();
    mInbox.clear();
    mState = State::Disconnected;
    auto deadline = Clock::now() + SctpTransport::kStopWait;

    // Close the socket now unless another thread is inside a call on it; then that thread
    // closes it when its call returns.
    auto self = std::this_thread::get_id();
    mIdle.wait_until(lock, deadline, [&] {
        return std::all_of(mSocketUsers.begin(), mSocketUsers.end(), [&](auto id) { return id == self; });
    });
    struct socket* sock = nullptr;
    if (mSocketUsers.empty()) {
        std::swap(sock, mSocket);
    } else {
        mCloseDeferred = true;
    }
    lock.unlock();
    if (sock) closeSocket(sock);  // sends the ABORT through the output function
    lock.lock();

    mStopped = true;
    mIdle.wait_until(lock, deadline, [&] { return !othersActiveLocked(); });
    // Release what the functions hold on this thread, outside every lock.
    auto out = std::move(mOutput);
    auto in = std::move(mReceive);
    auto st = std::move(mOnState);
    lock.unlock();

    registry().remove(mId);
}

void SctpAssociation::closeSocket(struct socket* sock) {
    usrsctp_set_upcall(sock, nullptr, nullptr);
    usrsctp_close(sock);
    usrsctp_deregister_address(address());
}

bool SctpAssociation::othersActiveLocked() const {
    auto self = std::this_thread::get_id();
    return std::any_of(mActive.begin(), mActive.end(), [&](auto id) { return id != self; });
}

struct socket* SctpAssociation::acquireSocket(std::unique_lock<std::mutex>& /*lock*/) {
    if (mClosing || !mSocket) return nullptr;
    mSocketUsers.push_back(std::this_thread::get_id());
    return mSocket;
}

// Ends the calling thread's call on the socket; the last user after stop() closes it.
void SctpAssociation::releaseSocket(std::unique_lock<std::mutex>& lock) {
    auto it = std::find(mSocketUsers.begin(), mSocketUsers.end(), std::this_thread::get_id());
    if (it != mSocketUsers.end()) mSocketUsers.erase(it);
    if (mClosing) mIdle.notify_all();
    if (mCloseDeferred && mSocketUsers.empty()) {
        mCloseDeferred = false;
        struct socket* sock = nullptr;
        std::swap(sock, mSocket);
        lock.unlock();
        closeSocket(sock);
        lock.lock();
    }
}

void SctpAssociation::leaveLocked() {
    auto it = std::find(mActive.begin(), mActive.end(), std::this_thread::get_id());
    if (it != mActive.end()) mActive.erase(it);
    if (mClosing) mIdle.notify_all();
}

void SctpAssociation::emit(const void* data, size_t size) {
    output_callback out;
    {
        std::lock_guard lock(mMutex);
        if (mStopped || !mOutput) return;
        out = mOutput;
        mActive.push_back(std::this_thread::get_id());
    }
    try {
        out(static_cast<const byte*>(data), size);
    } catch (...) {
        // Never unwind through usrsctp; the packet counts as lost and SCTP retransmits it.
    }
    std::lock_guard lock(mMutex);
    leaveLocked();
}

void SctpAssociation::incoming(const byte* data, size_t size) {
    if (!data || size == 0) return;
    {
        std::lock_guard lock(mMutex);
        if (mClosing || (!mAccepting && mInbox.size() >= kMaxEarlyPackets)) return;
        mInbox.emplace_back(data, data + size);
    }
    process();
}

void SctpAssociation::process() {
    work();
    deliver();
}

// ---------------------------------------------------------------------------------------
// Everything this association asks of usrsctp (packets in, reads, sends, resets) is done by
// one thread at a time, the one holding the working role; a thread that finds the role taken
// leaves its work queued and makes the holder go round once more. usrsctp can leak an
// association when a send races with an incoming ABORT; and no lock of ours is held inside
// usrsctp, which calls the output function.

void SctpAssociation::work() {
    std::unique_lock lock(mMutex);
    if (mWorking) {
        mWorkAgain = true;
        return;
    }
    mWorking = true;
    do {
        mWorkAgain = false;
        inputPackets(lock);
        if (socketEvent.exchange(false)) {
            lock.unlock();
            receiveAll();
            lock.lock();
        }
        flush(lock);
    } while (!mClosing && (mWorkAgain || socketEvent || (mAccepting && !mInbox.empty())));
    mWorking = false;
}

void SctpAssociation::inputPackets(std::unique_lock<std::mutex>& lock) {
    while (mAccepting && !mInbox.empty()) {
        binary packet = std::move(mInbox.front());
        mInbox.pop_front();
        if (!acquireSocket(lock)) return;
        lock.unlock();
        usrsctp_conninput(address(), packet.data(), packet.size(), 0);
        lock.lock();
        releaseSocket(lock);
    }
}

// ---------------------------------------------------------------------------------------
// Delivery: one thread at a time calls the receive and state functions, in event order.

void SctpAssociation::deliver() {
    std::unique_lock lock(mMutex);
    if (mDelivering) return;  // that thread will reach our events too
    mDelivering = true;
    while (!mEvents.empty() && !mClosing) {
        Event event = std::move(mEvents.front());
        mEvents.pop_front();
        message_callback in;
        state_callback st;
        if (event.message) in = mReceive;
        else st = mOnState;
        mActive.push_back(std::this_thread::get_id());
        lock.unlock();
        try {
            if (in) in(std::move(event.message));
            else if (st) st(event.state);
        } catch (...) {
            // A failing handler must not stop delivery of the events after it.
        }
        in = nullptr;
        st = nullptr;
        lock.lock();
        leaveLocked();
    }
    mDelivering = false;
}

size_t SctpAssociation::maxMessageSize() const { return impl::maxMessageSize(mConfig.remoteMaxMessageSize); }

SctpAssociation::State SctpAssociation::state() const {
    std::lock_guard lock(mMutex);
    return mState;
}

}  // namespace rtc::impl
