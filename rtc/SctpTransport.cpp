#include "rtc/SctpTransport.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace rtc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// RFC 8831 section 8.
enum Ppid : uint32_t {
    PpidControl = 50,
    PpidString = 51,
    PpidBinary = 53,
    PpidStringEmpty = 56,
    PpidBinaryEmpty = 57,
};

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
constexpr auto kTimerTick = 10ms;
constexpr auto kLibraryStopWait = 3s;

uint16_t networkOrder(uint16_t value) { return htons(value); }

// ---------------------------------------------------------------------------------------
// Live transports, looked up by the id that usrsctp knows as their AF_CONN address, so that
// a packet or event for a transport that is gone finds nothing.

std::mutex gRegistryMutex;
std::unordered_map<uintptr_t, weak_ptr<SctpTransport::Impl>> gRegistry;  // gRegistryMutex
std::atomic<uintptr_t> gNextId{1};

shared_ptr<SctpTransport::Impl> findTransport(const void* address) {
    std::lock_guard lock(gRegistryMutex);
    auto it = gRegistry.find(reinterpret_cast<uintptr_t>(address));
    return it != gRegistry.end() ? it->second.lock() : nullptr;
}

std::vector<shared_ptr<SctpTransport::Impl>> liveTransports() {
    std::vector<shared_ptr<SctpTransport::Impl>> all;
    std::lock_guard lock(gRegistryMutex);
    all.reserve(gRegistry.size());
    for (auto& [id, weak] : gRegistry)
        if (auto impl = weak.lock()) all.push_back(std::move(impl));
    return all;
}

int onOutput(void* address, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
void onSocketEvent(struct socket* sock, void* arg, int flags);
void runTimers();

}  // namespace

// ---------------------------------------------------------------------------------------

struct SctpTransport::Impl {
    Impl(Config config, output_callback output, message_callback receive, state_callback onState)
        : id(gNextId++), config(config), output(std::move(output)),
          receive(std::move(receive)), onState(std::move(onState)) {}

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

    const uintptr_t id;
    const Config config;
    std::atomic<bool> socketEvent{false};  // set by the upcall, cleared by process()

private:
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

    void* address() const { return reinterpret_cast<void*>(id); }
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

    mutable std::mutex mMutex;
    std::condition_variable mIdle;  // an activity ended while closing

    // Guarded by mMutex.
    output_callback output;
    message_callback receive;
    state_callback onState;
    struct socket* mSocket = nullptr;
    State mState = State::Disconnected;
    bool mStarted = false;
    bool mAccepting = false;      // the socket is connecting: packets may go to usrsctp
    bool mClosing = false;        // stop() began: no new socket use, sends or deliveries
    bool mStopped = false;        // stop() is done with the socket: no output either
    bool mCloseDeferred = false;  // the last socket user closes the socket
    bool mEnded = false;          // the association is over
    uint16_t mOutboundStreams = kStreams;
    std::vector<std::thread::id> mActive;       // threads inside a callback or the socket
    std::vector<std::thread::id> mSocketUsers;  // threads inside a call on mSocket
    std::deque<Pending> mSendQueue;
    uint64_t mNextSeq = 1;
    uint64_t mSentSeq = 0;  // every item up to this one has left the queue
    bool mWorking = false, mWorkAgain = false;
    bool mDelivering = false;
    std::deque<Event> mEvents;
    std::deque<binary> mInbox;  // packets for usrsctp, held from before start() on
    std::set<uint16_t> mResetsSent;  // our resets whose answer from the peer is awaited

    // Owned by the thread that holds the working role (mWorking).
    binary mReadBuffer = binary(kReadChunk);
    binary mPartial;
    bool mPartialOpen = false, mPartialTooLarge = false;
    uint16_t mPartialStream = 0;
    uint32_t mPartialPpid = 0;
    binary mNotification;
};

// ---------------------------------------------------------------------------------------
// usrsctp is set up by the first transport and torn down after the last one: a counted
// token, so that start -> stop -> start leaves nothing behind.

namespace {

struct TimerState {
    std::mutex mutex;
    std::condition_variable cv;
    bool exit = false;      // mutex
    bool finished = false;  // mutex
};

class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    shared_ptr<TimerState> mTimer = std::make_shared<TimerState>();
    std::thread mThread;
};

std::mutex gLibraryMutex;
weak_ptr<Library> gLibrary;    // gLibraryMutex
bool gUsrsctpUp = false;       // gLibraryMutex; stays true if a teardown could not finish
std::atomic<bool> gInitialized{false};

void configureUsrsctp() {
    // WebRTC needs neither SCTP-AUTH nor ASCONF: DTLS protects the packets and the
    // association has one address (RFC 8831 section 6.1).
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(SctpTransport::kStreams);
    // Loss on a media path should not cost a second per retransmission.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
}

Library::Library() {
    if (!gUsrsctpUp) {
        // No threads and no raw sockets of usrsctp's own: our timer thread drives it.
        usrsctp_init_nothreads(0, onOutput, nullptr);
        configureUsrsctp();
        gUsrsctpUp = true;
    }
    gInitialized = true;
    mThread = std::thread([timer = mTimer] {
        auto last = Clock::now();
        for (;;) {
            {
                std::unique_lock lock(timer->mutex);
                timer->cv.wait_for(lock, kTimerTick, [&] { return timer->exit; });
                if (timer->exit) break;
            }
            auto now = Clock::now();
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (elapsed.count() > 0) {
                last += elapsed;
                usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
                runTimers();
            }
        }
        std::lock_guard lock(timer->mutex);
        timer->finished = true;
        timer->cv.notify_all();
    });
}

Library::~Library() {
    std::lock_guard libraryLock(gLibraryMutex);
    if (mThread.get_id() == std::this_thread::get_id()) {
        // The last transport went from one of its own functions on the timer thread: the
        // thread ends after that function and usrsctp stays up for the next user.
        std::lock_guard lock(mTimer->mutex);
        mTimer->exit = true;
        mThread.detach();
        return;
    }
    bool timerDone;
    {
        std::unique_lock lock(mTimer->mutex);
        mTimer->exit = true;
        mTimer->cv.notify_all();
        // The thread may be inside a transport's function; do not wait for it forever.
        timerDone = mTimer->cv.wait_for(lock, kLibraryStopWait, [&] { return mTimer->finished; });
    }
    // A thread that did not finish keeps only its own shared state.
    if (timerDone) mThread.join();
    else mThread.detach();
    if (gLibrary.lock()) return;  // a new user came while this one was going
    if (!timerDone) return;       // usrsctp stays up rather than pulled from under it
    // usrsctp_finish refuses while an endpoint still exists; aborted ones are freed by timers.
    auto deadline = Clock::now() + kLibraryStopWait;
    while (usrsctp_finish() != 0) {
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(kTimerTick);
        usrsctp_handle_timers(static_cast<uint32_t>(kTimerTick.count()));
    }
    gUsrsctpUp = false;
    gInitialized = false;
}

shared_ptr<void> acquireLibrary() {
    std::lock_guard lock(gLibraryMutex);
    if (auto library = gLibrary.lock()) return library;
    auto library = std::make_shared<Library>();
    gLibrary = library;
    return library;
}

// ---------------------------------------------------------------------------------------
// Trampolines: usrsctp calls these with its own locks held; they only reach a live transport.

int onOutput(void* address, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*setDf*/) {
    if (auto impl = findTransport(address)) impl->emit(buffer, length);
    return 0;
}

void onSocketEvent(struct socket* /*sock*/, void* arg, int /*flags*/) {
    if (auto impl = findTransport(arg)) impl->socketEvent = true;
}

// Events that timers raised (a lost association) are handled on the timer thread.
void runTimers() {
    for (auto& impl : liveTransports())
        if (impl->socketEvent) impl->process();
}

template <typename T>
bool setOption(struct socket* sock, int level, int name, const T& value) {
    return usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) == 0;
}

sockaddr_conn connAddress(void* address, uint16_t port) {
    sockaddr_conn sconn{};
    sconn.sconn_family = AF_CONN;
    sconn.sconn_port = networkOrder(port);
    sconn.sconn_addr = address;
    return sconn;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// ---------------------------------------------------------------------------------------

void SctpTransport::Impl::start() {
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
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    if (!setOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init)) fail("SCTP_INITMSG");

    // The path MTU is fixed: PMTU discovery cannot see through DTLS and ICE.
    sctp_paddrparams params{};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kPathMtu;
    if (!setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) fail("path MTU");

    sockaddr_conn local = connAddress(address(), config.localPort);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) fail("bind");

    // Both ends send INIT; the collision resolves to one association (RFC 4960 section 5.2.1).
    // No other thread knows the socket yet.
    sockaddr_conn remote = connAddress(address(), config.remotePort);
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

void SctpTransport::Impl::stop() {
    std::unique_lock lock(mMutex);
    if (mClosing) return;
    mClosing = true;
    mSendQueue.clear();
    mEvents.clear();
    mInbox.clear();
    mState = State::Disconnected;
    auto deadline = Clock::now() + kStopWait;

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
    auto out = std::move(output);
    auto in = std::move(receive);
    auto st = std::move(onState);
    lock.unlock();

    std::lock_guard registryLock(gRegistryMutex);
    gRegistry.erase(id);
}

void SctpTransport::Impl::closeSocket(struct socket* sock) {
    usrsctp_set_upcall(sock, nullptr, nullptr);
    usrsctp_close(sock);
    usrsctp_deregister_address(address());
}

bool SctpTransport::Impl::othersActiveLocked() const {
    auto self = std::this_thread::get_id();
    return std::any_of(mActive.begin(), mActive.end(), [&](auto id) { return id != self; });
}

struct socket* SctpTransport::Impl::acquireSocket(std::unique_lock<std::mutex>& /*lock*/) {
    if (mClosing || !mSocket) return nullptr;
    mSocketUsers.push_back(std::this_thread::get_id());
    return mSocket;
}

// Ends the calling thread's call on the socket; the last user after stop() closes it.
void SctpTransport::Impl::releaseSocket(std::unique_lock<std::mutex>& lock) {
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

void SctpTransport::Impl::leaveLocked() {
    auto it = std::find(mActive.begin(), mActive.end(), std::this_thread::get_id());
    if (it != mActive.end()) mActive.erase(it);
    if (mClosing) mIdle.notify_all();
}

void SctpTransport::Impl::emit(const void* data, size_t size) {
    output_callback out;
    {
        std::lock_guard lock(mMutex);
        if (mStopped || !output) return;
        out = output;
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

void SctpTransport::Impl::incoming(const byte* data, size_t size) {
    if (!data || size == 0) return;
    {
        std::lock_guard lock(mMutex);
        if (mClosing || (!mAccepting && mInbox.size() >= kMaxEarlyPackets)) return;
        mInbox.emplace_back(data, data + size);
    }
    process();
}

void SctpTransport::Impl::process() {
    work();
    deliver();
}

// ---------------------------------------------------------------------------------------
// Everything this association asks of usrsctp (packets in, reads, sends, resets) is done by
// one thread at a time, the one holding the working role; a thread that finds the role taken
// leaves its work queued and makes the holder go round once more. usrsctp can leak an
// association when a send races with an incoming ABORT; and no lock of ours is held inside
// usrsctp, which calls the output function.

void SctpTransport::Impl::work() {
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

void SctpTransport::Impl::inputPackets(std::unique_lock<std::mutex>& lock) {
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

void SctpTransport::Impl::receiveAll() {
    for (;;) {
        sctp_rcvinfo info{};
        socklen_t infoLength = sizeof(info);
        unsigned int infoType = SCTP_RECVV_NOINFO;
        int flags = 0;
        ssize_t n;
        {
            std::unique_lock lock(mMutex);
            struct socket* sock = acquireSocket(lock);
            if (!sock) return;
            lock.unlock();
            n = usrsctp_recvv(sock, mReadBuffer.data(), mReadBuffer.size(), nullptr, nullptr, &info,
                              &infoLength, &infoType, &flags);
            lock.lock();
            releaseSocket(lock);
        }
        if (n <= 0) return;  // nothing more now (or the association is gone)
        if (infoType != SCTP_RECVV_RCVINFO) info = sctp_rcvinfo{};
        if (flags & MSG_NOTIFICATION) {
            mNotification.insert(mNotification.end(), mReadBuffer.begin(), mReadBuffer.begin() + n);
            if (flags & MSG_EOR) {
                handleNotification(mNotification);
                mNotification.clear();
            }
        } else {
            handleData(mReadBuffer.data(), static_cast<size_t>(n), flags, info);
        }
    }
}

void SctpTransport::Impl::handleData(const byte* data, size_t size, int flags, const sctp_rcvinfo& info) {
    uint16_t stream = info.rcv_sid;
    uint32_t ppid = ntohl(info.rcv_ppid);
    bool complete = flags & MSG_EOR;
    if (!mPartialOpen && complete) {
        deliverMessage(stream, ppid, binary(data, data + size));
        return;
    }
    if (!mPartialOpen || stream != mPartialStream) {
        mPartial.clear();
        mPartialOpen = true;
        mPartialTooLarge = false;
        mPartialStream = stream;
        mPartialPpid = ppid;
    }
    if (!mPartialTooLarge) {
        if (mPartial.size() + size > kLocalMaxMessageSize) {
            // Larger than we announced: dropped whole, the association carries on.
            mPartialTooLarge = true;
            binary().swap(mPartial);
        } else {
            mPartial.insert(mPartial.end(), data, data + size);
        }
    }
    if (complete) {
        if (!mPartialTooLarge) deliverMessage(mPartialStream, mPartialPpid, std::move(mPartial));
        binary().swap(mPartial);
        mPartialOpen = false;
    }
}

void SctpTransport::Impl::deliverMessage(uint16_t stream, uint32_t ppid, binary data) {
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
    auto message = make_message(std::move(data), type, stream);
    std::lock_guard lock(mMutex);
    if (!mClosing) mEvents.push_back({std::move(message), State::Disconnected});
}

void SctpTransport::Impl::handleNotification(const binary& data) {
    if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification notification{};
    std::memcpy(&notification, data.data(), std::min(data.size(), sizeof(notification)));
    switch (notification.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            if (data.size() >= sizeof(sctp_assoc_change)) handleAssocChange(notification.sn_assoc_change);
            break;
        case SCTP_PARTIAL_DELIVERY_EVENT:
            if (notification.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
                binary().swap(mPartial);
                mPartialOpen = false;
            }
            break;
        case SCTP_STREAM_RESET_EVENT: {
            // The stream list follows the fixed part; read it from the whole buffer.
            if (data.size() < sizeof(sctp_stream_reset_event)) break;
            handleStreamReset(*reinterpret_cast<const sctp_stream_reset_event*>(data.data()), data.size());
            break;
        }
        case SCTP_SENDER_DRY_EVENT:
            break;  // process() flushes after every read
        default:
            break;
    }
}

void SctpTransport::Impl::handleAssocChange(const sctp_assoc_change& change) {
    std::lock_guard lock(mMutex);
    if (mClosing) return;
    switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
            if (change.sac_outbound_streams > 0) mOutboundStreams = change.sac_outbound_streams;
            setStateLocked(State::Connected);
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
            mEnded = true;
            mSendQueue.clear();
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

void SctpTransport::Impl::handleStreamReset(const sctp_stream_reset_event& event, size_t length) {
    if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
    if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    size_t fixed = offsetof(sctp_stream_reset_event, strreset_stream_list);
    size_t total = std::min<size_t>(event.strreset_length, length);
    size_t count = total > fixed ? (total - fixed) / sizeof(uint16_t) : 0;
    const auto* list = reinterpret_cast<const byte*>(&event) + fixed;
    for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        std::memcpy(&stream, list + i * sizeof(uint16_t), sizeof(stream));
        std::lock_guard lock(mMutex);
        if (mClosing) return;
        mEvents.push_back({make_message(0, Message::Reset, stream), State::Disconnected});
        // Our side was reset first: the peer's reset completes the close. Otherwise answer
        // it by resetting our outgoing side too (RFC 8831 section 6.7).
        if (mResetsSent.erase(stream) == 0) mSendQueue.push_back({nullptr, stream, mNextSeq++});
    }
}

void SctpTransport::Impl::setStateLocked(State state) {
    if (mState == state) return;
    mState = state;
    mEvents.push_back({nullptr, state});
}

// ---------------------------------------------------------------------------------------
// Sending: messages and resets leave one queue in order.

bool SctpTransport::Impl::send(message_ptr message) {
    if (!message) throw Error("cannot send a null message");
    if (message->type == Message::Reset) throw Error("a stream is reset with closeStream(), not sent");
    if (message->type == Message::Control && message->empty()) throw Error("empty control message");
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
        seq = mNextSeq++;
        mSendQueue.push_back({std::move(message), 0, seq});
    }
    process();
    std::lock_guard lock(mMutex);
    return mSentSeq >= seq;
}

void SctpTransport::Impl::closeStream(unsigned int stream) {
    {
        std::lock_guard lock(mMutex);
        if (mClosing || mEnded) return;  // the whole association is gone already
        if (stream >= mOutboundStreams) throw Error("stream " + std::to_string(stream) + " is out of range");
        if (!mResetsSent.insert(static_cast<uint16_t>(stream)).second) return;  // already closing
        mSendQueue.push_back({nullptr, stream, mNextSeq++});
    }
    process();
}

SctpTransport::Impl::SendResult SctpTransport::Impl::trySend(struct socket* sock, const Pending& item) {
    if (!item.message) {
        // The stream list follows the fixed part of the request.
        alignas(sctp_reset_streams) byte request[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
        auto* header = reinterpret_cast<sctp_reset_streams*>(request);
        header->srs_assoc_id = SCTP_ALL_ASSOC;
        header->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        header->srs_number_streams = 1;
        uint16_t stream = static_cast<uint16_t>(item.stream);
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
        default: ppid = message.empty() ? PpidBinaryEmpty : PpidBinary; break;
    }
    // SCTP carries no empty user message: one zero byte stands for it (RFC 8831 section 6.6).
    static const byte kEmpty[1] = {byte{0}};
    const void* data = message.empty() ? static_cast<const void*>(kEmpty) : message.data();
    size_t size = message.empty() ? 1 : message.size();

    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(message.stream);
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
        ssize_t n = usrsctp_sendv(sock, data, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
    if (n >= 0) return SendResult::Sent;
    return wouldBlock(errno) ? SendResult::WouldBlock : SendResult::Dropped;
}

void SctpTransport::Impl::flush(std::unique_lock<std::mutex>& lock) {
    while (!mSendQueue.empty() && mState == State::Connected) {
        Pending item = mSendQueue.front();
        struct socket* sock = acquireSocket(lock);
        if (!sock) return;
        lock.unlock();
        SendResult result = trySend(sock, item);
        lock.lock();
        releaseSocket(lock);
        if (result == SendResult::WouldBlock) return;  // the next acknowledgement brings us back
        // A message that usrsctp refuses outright (a stream beyond what the peer granted)
        // cannot go later either.
        if (!mSendQueue.empty() && mSendQueue.front().seq == item.seq) mSendQueue.pop_front();
        mSentSeq = item.seq;
    }
}

// ---------------------------------------------------------------------------------------
// Delivery: one thread at a time calls the receive and state functions, in event order.

void SctpTransport::Impl::deliver() {
    std::unique_lock lock(mMutex);
    if (mDelivering) return;  // that thread will reach our events too
    mDelivering = true;
    while (!mEvents.empty() && !mClosing) {
        Event event = std::move(mEvents.front());
        mEvents.pop_front();
        message_callback in;
        state_callback st;
        if (event.message) in = receive;
        else st = onState;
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

size_t SctpTransport::Impl::maxMessageSize() const {
    size_t remote = config.remoteMaxMessageSize;
    return remote == 0 ? kSendLimit : std::min(remote, kSendLimit);
}

SctpTransport::State SctpTransport::Impl::state() const {
    std::lock_guard lock(mMutex);
    return mState;
}

// ---------------------------------------------------------------------------------------

SctpTransport::SctpTransport(Config config, output_callback output, message_callback receive,
                             state_callback stateChange)
    : mLibrary(acquireLibrary()),
      mImpl(std::make_shared<Impl>(config, std::move(output), std::move(receive), std::move(stateChange))) {
    std::lock_guard lock(gRegistryMutex);
    gRegistry.emplace(mImpl->id, mImpl);
}

SctpTransport::~SctpTransport() { mImpl->stop(); }

// A function may destroy this transport; the state lives on until the call returns.
void SctpTransport::start() { shared_ptr<Impl>(mImpl)->start(); }
void SctpTransport::stop() { shared_ptr<Impl>(mImpl)->stop(); }
void SctpTransport::incoming(const byte* data, size_t size) { shared_ptr<Impl>(mImpl)->incoming(data, size); }
bool SctpTransport::send(message_ptr message) { return shared_ptr<Impl>(mImpl)->send(std::move(message)); }
void SctpTransport::closeStream(unsigned int stream) { shared_ptr<Impl>(mImpl)->closeStream(stream); }
size_t SctpTransport::maxMessageSize() const { return mImpl->maxMessageSize(); }
SctpTransport::State SctpTransport::state() const { return mImpl->state(); }
bool SctpTransport::libraryInitialized() { return gInitialized; }

}  // namespace rtc
