/*
 * Accepts sockets from any thread and serves HTTP requests on them with one epoll reactor thread
 * and a pool of worker threads. Adopt queues a socket and wakes the reactor through an eventfd;
 * the reactor registers it, reads bytes into each connection's HttpRequestReader and, once a
 * request is complete, hands it to the workers as a Task while the socket is out of the epoll set.
 * A worker runs handlers.answer, writes what the socket takes at once and returns a Done, which
 * the reactor finishes by writing the rest. The adopted, done and tasks queues and the stop flags
 * are shared under mutex; everything else belongs to the reactor.
 */
#include "signaling/HttpConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace {

// Interim answer written when the reader reports that the client waits for 100-continue; the
// connection stays in Reading.
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Size of the single readBuffer shared by every connection, which is only touched by the reactor
// thread.
constexpr size_t kReadChunk = 64 * 1024;
// Reads of one connection per wake-up, so that one busy sender cannot hold the others.
constexpr int kReadsPerEvent = 16;
// Connection ids start at nextId = 1, so the eventfd's epoll data cannot be mistaken for a
// connection.
constexpr uint64_t kWakeId = 0;

// For a family other than IPv4 or IPv6, the text becomes empty and the port is left as it was.
void Describe(const sockaddr_storage& address, std::string& text, int& port) {
    char buffer[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof(buffer));
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof(buffer));
        port = ntohs(in6.sin6_port);
    }
    text = buffer;
}

}  // namespace

struct HttpConnections::Connection {
    // Reading: taking requests from the bytes received. Busy: a request runs on a worker
    // (the socket is out of the epoll set). Closing: writing the connection's last answer.
    // Lingering: that answer is out and the write side shut; what still arrives is read
    // and dropped, so that the peer gets the answer rather than a reset.
    enum class State { Reading, Busy, Closing, Lingering };

    Connection(uint64_t connectionId, int socket, const HttpRequestLimits& limits)
        : id(connectionId), fd(socket), reader(limits) {}

    const uint64_t id;
    // Set to -1 by Close.
    int fd;
    HttpRequestReader reader;
    State state = State::Reading;
    // The pending answer; `sent` counts its bytes already written, and an empty outbox counts as
    // flushed.
    std::string outbox;
    size_t sent = 0;
    // Requests handed to workers so far, compared against maxRequestsPerConnection.
    size_t served = 0;
    bool peerEof = false;
    // A closed connection stays in the map, skipped, until the end of the reactor's loop
    // iteration, so references taken during that iteration stay valid.
    bool closed = false;
    bool registered = false;  // in the epoll set
    // The events last given to epoll, so that Watch can skip a call that would change nothing.
    uint32_t interest = 0;
    // True once requestStart holds the time the current request was first seen, so that later
    // bytes do not move its deadline.
    bool requestClock = false;
    Clock::time_point idleSince, requestStart, writeStart, lingerStart;
    std::string remoteAddress, localAddress;
    int remotePort = 0, localPort = 0;

    bool Flushed() const { return sent == outbox.size(); }
};

HttpConnections::HttpConnections(Handlers h, const Settings& s)
    : handlers(std::move(h)), settings(s), readBuffer(kReadChunk) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    // The eventfd is polled level-triggered under kWakeId; any failure here closes whichever
    // descriptor was made before throwing.
    if (epollFd < 0 || wakeFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
        const int error = errno;
        if (epollFd >= 0) close(epollFd);
        if (wakeFd >= 0) close(wakeFd);
        throw std::system_error(error, std::generic_category(), "HTTP connections");
    }
    // If starting a thread throws, Drain joins the threads already started before the descriptors
    // are closed.
    try {
        reactor = std::thread(&HttpConnections::Run, this);
        for (size_t i = 0; i < settings.workers; ++i) workers.emplace_back(&HttpConnections::Work, this);
    } catch (...) {
        Drain();
        close(epollFd);
        close(wakeFd);
        throw;
    }
}

HttpConnections::~HttpConnections() {
    // Threads are joined before the epoll and event descriptors are closed, since the reactor
    // waits on them.
    Drain();
    close(epollFd);
    close(wakeFd);
}

// Once a drain is requested the socket is closed here instead of being queued; otherwise the
// reactor is woken to take it. The close and the wake happen outside the lock.
void HttpConnections::Adopt(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!drainRequested) {
            adopted.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    else
        Wake();
}

// The reactor is joined first, because busy connections keep it running until their Done arrives,
// and that needs the workers. Only then are workers told to stop; Work returns only when the task
// queue is empty. A second call finds no joinable thread.
void HttpConnections::Drain() {
    std::lock_guard<std::mutex> once(drainMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        drainRequested = true;
    }
    Wake();
    if (reactor.joinable()) reactor.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        workersStop = true;
    }
    taskCv.notify_all();
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
}

void HttpConnections::Wake() {
    const uint64_t one = 1;
    // A failed write is ignored: the eventfd is non-blocking and only refuses when its counter is
    // already nonzero, which still wakes epoll_wait.
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof(one));
}

void HttpConnections::Work() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            taskCv.wait(lock, [&] { return workersStop || !tasks.empty(); });
            // Reached with an empty queue only after workersStop, so queued tasks are still run
            // during shutdown.
            if (tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        Done result{task.id, {}, task.last};
        try {
            result.reply = handlers.answer(task.request, task.last);
        } catch (...) {
            // An empty reply makes Finish close the connection.
            result.reply = Reply{std::string(), true};  // no answer could be made: end the connection
        }
        const std::string& bytes = result.reply.bytes;
        while (result.sent < bytes.size()) {
            // The socket was made non-blocking in Register and is out of the epoll set while Busy,
            // so the worker alone writes to it; MSG_NOSIGNAL turns a closed peer into an error
            // instead of SIGPIPE.
            const ssize_t n = send(task.fd, bytes.data() + result.sent, bytes.size() - result.sent, MSG_NOSIGNAL);
            if (n > 0)
                result.sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else {
                // Would-block leaves the rest of the answer to the reactor; a zero return or any
                // other error marks the connection as failed.
                result.failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.push_back(std::move(result));
        }
        Wake();
    }
}

void HttpConnections::Run() {
    epoll_event events[64];
    std::vector<uint64_t> expired;
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point nearest = Clock::time_point::max();
        for (const auto& entry : connections) nearest = std::min(nearest, DeadlineOf(*entry.second));
        int timeout = -1;
        if (nearest != Clock::time_point::max()) {
            // Rounded up so that the wait does not end just before the deadline and spin. For
            // example, 1.2 ms left gives 2 ms, and a deadline already past gives a negative value
            // that is clamped to 0.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
            timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
        }
        const int n = epoll_wait(epollFd, events, 64, timeout);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                uint64_t count;
                // Reading resets the eventfd counter, so the level-triggered wake event stops
                // firing.
                [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof(count));
                continue;
            }
            const auto it = connections.find(events[i].data.u64);
            if (it != connections.end() && !it->second->closed) OnEvents(*it->second, events[i].events, now);
        }

        std::vector<int> newFds;
        std::vector<Done> finished;
        bool drainNow;
        {
            std::lock_guard<std::mutex> lock(mutex);
            newFds.swap(adopted);
            finished.swap(done);
            drainNow = drainRequested;
        }
        // Replies are finished before new sockets are registered and before deadlines are checked.
        for (Done& d : finished) Finish(d, now);
        // Runs once per drain. It closes only connections that are waiting between requests with
        // nothing left to write. Busy ones end after their answer, because Finish sees draining,
        // and requests already begun are dispatched as last by Serve.
        if (drainNow && !draining) {
            draining = true;
            for (auto& entry : connections) {
                Connection& c = *entry.second;
                if (!c.closed && c.state == Connection::State::Reading && !c.reader.InRequest() && c.Flushed())
                    Close(c);
            }
        }
        // When draining, Register closes these sockets.
        for (int fd : newFds) Register(fd, now);

        expired.clear();
        for (const auto& entry : connections)
            if (!entry.second->closed && DeadlineOf(*entry.second) <= now) expired.push_back(entry.first);
        for (uint64_t id : expired) Close(*connections[id]);
        // Closed entries are erased only here, after every use of them in this iteration.
        for (auto it = connections.begin(); it != connections.end();)
            it = it->second->closed ? connections.erase(it) : std::next(it);

        // Busy connections have no deadline, so the reactor exits only after every running request
        // has come back.
        if (draining && connections.empty()) return;
    }
}

// A busy connection has no deadline, because its socket belongs to a worker. In Reading, an
// unwritten answer is timed by `write`. A request in progress runs from requestStart, with the
// `head` limit until the head is complete and the `request` limit after it. With defaults, a head
// still incomplete expires 5 s after the first byte, and a request whose head is done expires
// after 10 s.
HttpConnections::Clock::time_point HttpConnections::DeadlineOf(const Connection& c) const {
    switch (c.state) {
        case Connection::State::Busy:
            return Clock::time_point::max();
        case Connection::State::Lingering:
            return c.lingerStart + settings.linger;
        case Connection::State::Closing:
            return c.writeStart + settings.write;
        case Connection::State::Reading:
            break;
    }
    if (!c.Flushed()) return c.writeStart + settings.write;
    if (c.reader.InRequest()) return c.requestStart + (c.reader.HeadComplete() ? settings.request : settings.head);
    return c.idleSince + settings.idle;
}

// Frees a slot for a new connection: the oldest that has no request running, refused
// clients first, then idle ones, then those still sending a request, then those whose
// last answer is being written. False when every connection has a request running.
bool HttpConnections::MakeRoom() {
    Connection* victim = nullptr;
    int victimRank = INT_MAX;
    Clock::time_point victimSince{};
    for (auto& entry : connections) {
        Connection& c = *entry.second;
        if (c.closed) continue;
        int rank;
        Clock::time_point since;
        switch (c.state) {
            case Connection::State::Busy:
                continue;
            case Connection::State::Lingering:
                rank = 0, since = c.lingerStart;
                break;
            case Connection::State::Closing:
                rank = 3, since = c.writeStart;
                break;
            default:
                if (c.reader.InRequest())
                    rank = 2, since = c.requestStart;
                else
                    rank = 1, since = c.idleSince;
        }
        // A lower rank wins, and within a rank the earlier time wins. For example, a client
        // lingering for 1 s goes before one idle for 10 s.
        if (rank < victimRank || (rank == victimRank && since < victimSince)) {
            victim = &c;
            victimRank = rank;
            victimSince = since;
        }
    }
    if (!victim) return false;
    Close(*victim);
    return true;
}

void HttpConnections::Register(int fd, Clock::time_point now) {
    size_t open = 0;
    // Counts only open entries, since closed ones stay in the map until the end of the loop
    // iteration.
    for (const auto& entry : connections) open += entry.second->closed ? 0 : 1;
    // When at the limit and every connection is busy, MakeRoom fails and the new socket is closed.
    if (draining || (open >= settings.maxConnections && !MakeRoom())) {
        close(fd);
        return;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    const int one = 1;
    // Answers go out whole; Nagle would hold a small one back for the peer's delayed ACK.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        close(fd);
        return;
    }
    // Ids only increase, so a Done for a connection that was closed and replaced never matches a
    // newer connection.
    auto c = std::make_unique<Connection>(nextId++, fd, settings.limits);
    c->idleSince = now;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // If a lookup fails, the address stays empty and the port 0.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        Describe(address, c->remoteAddress, c->remotePort);
    length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        Describe(address, c->localAddress, c->localPort);
    Connection& added = *c;
    connections.emplace(added.id, std::move(c));
    Watch(added);
}

// Puts the socket in the epoll set with the events its state waits for; a connection whose
// request runs is taken out, so that a hang-up cannot wake the loop over and over.
void HttpConnections::Watch(Connection& c) {
    if (c.closed) return;
    if (c.state == Connection::State::Busy) {
        if (c.registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.registered = false;
        return;
    }
    uint32_t want = 0;
    // While an answer is unwritten only writability is watched, so no further request is read
    // before the current answer is out.
    if (!c.Flushed())
        want = EPOLLOUT;
    else if (c.state == Connection::State::Reading || c.state == Connection::State::Lingering)
        want = EPOLLIN | EPOLLRDHUP;
    if (c.registered && want == c.interest) return;
    epoll_event event{};
    event.events = want;
    event.data.u64 = c.id;
    // After Busy, `registered` is false, so the socket is added again rather than modified.
    if (epoll_ctl(epollFd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event) != 0) {
        Close(c);
        return;
    }
    c.registered = true;
    c.interest = want;
}

// Idempotent. The socket leaves the epoll set before it is closed; the map entry remains, closed,
// with fd -1.
void HttpConnections::Close(Connection& c) {
    if (c.closed) return;
    if (c.registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.closed = true;
    c.registered = false;
    c.fd = -1;
}

void HttpConnections::OnEvents(Connection& c, uint32_t events, Clock::time_point now) {
    // Writability comes first; an error or hang-up while an answer is pending also goes to Flush,
    // whose failing send closes the connection. After a full write, requests already buffered in
    // the reader are served.
    if ((events & EPOLLOUT) || (!c.Flushed() && (events & (EPOLLERR | EPOLLHUP)))) {
        Flush(c, now);
        if (!c.closed && c.state == Connection::State::Reading && c.Flushed()) Serve(c, now);
        return;
    }
    // Hang-ups and errors reach recv, which reports the end of the stream or the error.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ReadFrom(c, now);
}

void HttpConnections::ReadFrom(Connection& c, Clock::time_point now) {
    // Capped per wake-up; epoll is level-triggered (no EPOLLET), so unread bytes wake the loop
    // again.
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const bool lingering = c.state == Connection::State::Lingering;
        // Reading stops as soon as Serve makes the connection Busy or leaves an answer (such as
        // 100 Continue) unwritten.
        if (c.closed || !(lingering || (c.state == Connection::State::Reading && c.Flushed()))) return;
        const ssize_t n = recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
        if (n > 0) {
            if (lingering) continue;
            c.reader.Append(readBuffer.data(), static_cast<size_t>(n));
            Serve(c, now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // During linger, the peer's end of stream or any read error ends the connection; received
        // bytes are dropped.
        if (n < 0 || lingering) {
            Close(c);
            return;
        }
        c.peerEof = true;  // requests already received are still answered
        Serve(c, now);
        // Still Reading here means no complete request could be dispatched, so nothing is left to
        // answer.
        if (!c.closed && c.state == Connection::State::Reading) Close(c);
        return;
    }
}

// Each path in the loop returns, so one call hands at most one request to the workers, writes one
// 100 Continue or one refusal, or closes the connection.
void HttpConnections::Serve(Connection& c, Clock::time_point now) {
    while (!c.closed && c.state == Connection::State::Reading && c.Flushed()) {
        HttpRequest request;
        const auto step = c.reader.Next(request);
        if (step == HttpRequestReader::Step::NeedMore) {
            if (!c.reader.InRequest()) {
                c.requestClock = false;
            } else if (!c.requestClock) {
                c.requestClock = true;
                c.requestStart = now;
            }
            if (c.peerEof) {
                Close(c);
            } else if (c.reader.TakeContinue()) {
                c.outbox = kContinue;
                c.writeStart = now;
                Flush(c, now);
            }
            return;
        }
        c.requestClock = false;
        if (step == HttpRequestReader::Step::Refused) {
            c.outbox = handlers.refuse(c.reader.refusal());
            // After the refusal is written, Flush shuts the write side and the connection lingers.
            c.state = Connection::State::Closing;
            c.writeStart = now;
            Flush(c, now);
            return;
        }
        request.remoteAddress = c.remoteAddress;
        request.remotePort = c.remotePort;
        request.localAddress = c.localAddress;
        request.localPort = c.localPort;
        const bool last =
            draining || c.peerEof || !request.keepAlive || ++c.served >= settings.maxRequestsPerConnection;
        // The socket leaves the epoll set before the task is queued, so the reactor does not touch
        // it while the worker writes.
        c.state = Connection::State::Busy;
        Watch(c);
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(Task{c.id, c.fd, std::move(request), last});
        }
        taskCv.notify_one();
        return;
    }
}

void HttpConnections::Finish(Done& d, Clock::time_point now) {
    const auto it = connections.find(d.id);
    // A reply for a connection that is gone or closed is dropped.
    if (it == connections.end() || it->second->closed) return;
    Connection& c = *it->second;
    if (d.reply.bytes.empty() || d.failed) {
        Close(c);
        return;
    }
    c.outbox = std::move(d.reply.bytes);
    // Writing resumes where the worker stopped: if it sent 40 of 100 bytes, Flush starts at byte
    // 40.
    c.sent = d.sent;
    // The keep-alive wait counts from when the answer came back, not from when its last byte was
    // written.
    c.writeStart = c.idleSince = now;
    c.state = d.reply.close || d.last || draining ? Connection::State::Closing : Connection::State::Reading;
    Flush(c, now);
    // Pipelined requests that already sit in the reader are served without waiting for a new read.
    if (!c.closed && c.state == Connection::State::Reading && c.Flushed()) Serve(c, now);
}

void HttpConnections::Flush(Connection& c, Clock::time_point now) {
    while (!c.Flushed()) {
        const ssize_t n = send(c.fd, c.outbox.data() + c.sent, c.outbox.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The rest waits for EPOLLOUT through Watch; any other failure closes.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Watch(c);
            return;
        }
        Close(c);
        return;
    }
    // Frees the answer's memory, so an idle connection holds no buffer for it.
    std::string().swap(c.outbox);
    c.sent = 0;
    if (c.state == Connection::State::Closing) {
        // Half-closing signals the end of the answer. The following linger reads what the peer
        // still sends, so closing with unread data does not reset the connection before the answer
        // is received.
        shutdown(c.fd, SHUT_WR);
        c.state = Connection::State::Lingering;
        c.lingerStart = now;
    }
    Watch(c);
}
