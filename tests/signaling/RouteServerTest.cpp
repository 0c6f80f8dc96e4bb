// What the route server takes from the HTTP library's internals, each checked against the
// library this build links: a new library version that changes one of them fails here
// rather than in a browser.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "signaling/RouteServer.h"
#include "tests/support/ListeningSocket.h"

namespace {

// Bounds every wait in LoopWatch and the check on the async loop, so a stuck server fails the test
// instead of hanging it.
constexpr auto kWait = std::chrono::seconds(3);

int Connect(int port, bool nonBlocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True only when poll reports the one socket readable within the time limit. A timeout or a poll
// error both give false.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// The accept loop's events and the sockets it hands over, as the server thread sees them.
class LoopWatch {
public:
    // Installs the loop callbacks and the hand-over before the loop starts, so the "started" event
    // is not missed. The callbacks run on the server thread, so each one changes the lists under
    // the mutex and wakes the waiters.
    void Attach(RouteServer& server) {
        server.WatchAcceptLoop([this] { Mark(events, "started"); }, [this] { Mark(events, "ended"); });
        server.HandOver([this](int fd) {
            std::lock_guard<std::mutex> lock(mutex);
            adopted.push_back(fd);
            changed.notify_all();
        });
    }
    // True once at least eventCount events are recorded; false if kWait passes first.
    bool WaitFor(size_t eventCount) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return events.size() >= eventCount; });
    }
    // Returns handed-over sockets in arrival order, or -1 when none arrives within kWait.
    int TakeAdopted() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kWait, [&] { return !adopted.empty(); })) return -1;
        const int fd = adopted.front();
        adopted.pop_front();
        return fd;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    // Appends under the lock and notifies, so WaitFor's predicate is checked again.
    void Mark(std::vector<std::string>& list, const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(what);
        changed.notify_all();
    }

    // Guards both lists; `changed` is notified after every append to either one.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::deque<int> adopted;
};

HttpRequest MakeRequest(const std::string& method, const std::string& target,
                        std::vector<std::pair<std::string, std::string>> extraHeaders = {},
                        std::string body = "") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.version = "HTTP/1.1";
    request.headers = {{"Host", "127.0.0.1"}};
    for (auto& header : extraHeaders) request.headers.push_back(std::move(header));
    request.body = std::move(body);
    return request;
}

// The value of a header in a raw answer, "" when absent.
std::string HeaderOf(const std::string& answer, const std::string& name) {
    // If the answer has no blank line, headEnd is npos, and a match anywhere in the text counts.
    const size_t headEnd = answer.find("\r\n\r\n");
    // The leading CRLF keeps the status line from matching. The match is case-sensitive and
    // expects exactly one space after the colon.
    const std::string needle = "\r\n" + name + ": ";
    const size_t at = answer.find(needle);
    // A match past the end of the head lies in the body, so it counts as absent.
    if (at == std::string::npos || at > headEnd) return "";
    const size_t from = at + needle.size();
    // Example: in "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", the needle is found at 15
    // and is 18 bytes long. The value therefore starts at 33 and runs to the next CRLF, giving
    // "5".
    return answer.substr(from, answer.find("\r\n", from) - from);
}

std::string BodyOf(const std::string& answer) {
    const size_t headEnd = answer.find("\r\n\r\n");
    // The +4 skips the CRLFCRLF that ends the head. An answer without one has no body.
    return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

class RouteServerTest : public ::testing::Test {
protected:
    // Stores the linked library's version in the test report, so a failure shows which version
    // produced it.
    void SetUp() override { RecordProperty("httplib", CPPHTTPLIB_VERSION); }
};

TEST_F(RouteServerTest, TheAcceptLoopHandsEverySocketOverUnreadAndReportsItsStartAndEnd) {
    RouteServer server;
    LoopWatch watch;
    watch.Attach(server);
    // Binding before the loop starts gives the test the chosen port to connect to.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&] { server.listen_after_bind(); });
    // The first event, "started", shows that the loop is running before any client connects.
    ASSERT_TRUE(watch.WaitFor(1)) << "library " << CPPHTTPLIB_VERSION << " made no task queue for its loop";

    const int client = Connect(port, false);
    ASSERT_GE(client, 0);
    const std::string ping = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    // The socket reaches the hand-over only if the accept loop passes it on instead of serving it
    // itself.
    const int adopted = watch.TakeAdopted();
    ASSERT_GE(adopted, 0) << "the accept loop of library " << CPPHTTPLIB_VERSION << " kept the socket";
    ASSERT_TRUE(Readable(adopted, 3000));
    char bytes[256];
    const ssize_t n = ::recv(adopted, bytes, sizeof bytes, 0);
    // The socket must still hold the whole request unread; any byte missing means the library
    // consumed it before handing the socket over.
    EXPECT_EQ(std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0), ping) << "the library read the request first";

    // stop must end the loop, so join returns and "ended" follows "started".
    server.stop();
    loop.join();
    EXPECT_EQ(watch.Events(), (std::vector<std::string>{"started", "ended"}));
    ::close(adopted);
    ::close(client);
}

// Closes the listening socket between bind and loop: the loop must then return on its own, and the
// port must refuse connections.
TEST_F(RouteServerTest, ClosingTheListeningSocketBeforeTheLoopEndsTheLoopAndFreesThePort) {
    RouteServer server;
    LoopWatch watch;
    watch.Attach(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    server.CloseListeningSocket();

    // Run through std::async so that wait_for can bound how long the loop may keep running.
    auto loop = std::async(std::launch::async, [&] { return server.listen_after_bind(); });
    ASSERT_EQ(loop.wait_for(kWait), std::future_status::ready) << "the loop ran on a closed socket";
    loop.get();
    EXPECT_EQ(Connect(port, false), -1);
    // ECONNREFUSED shows that nothing listens on the port any longer, as opposed to some other
    // connect failure.
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The library's default options would ask for SO_REUSEPORT, with which any other program
// of the same user (a second editor) binds the port too and takes a share of our browser's
// requests. Restarting at once on the same port still works.
TEST_F(RouteServerTest, TheListeningSocketSharesItsPortWithNoOne) {
    // Both bind paths are checked, since each one sets up its own listening socket.
    for (const bool anyPort : {true, false}) {
        SCOPED_TRACE(anyPort ? "bound to any port" : "bound to a given port");
        int port = 0;
        RouteServer server;
        if (anyPort) {
            port = server.bind_to_any_port("127.0.0.1");
        } else {
            // Finds a free port by binding and then closing a probe socket, so that bind_to_port
            // gets a port that exists and is unused.
            const int probe = testhttp::ListenSharingPort(0);
            ASSERT_GE(probe, 0);
            port = testhttp::PortOf(probe);
            ::close(probe);
            ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
        }
        ASSERT_GT(port, 0);
        // Looks up the server's own socket among this process's descriptors, since the server does
        // not expose it.
        const int listening = testhttp::ListeningSocketOn(port);
        ASSERT_GE(listening, 0);
        int reusePort = -1;
        socklen_t length = sizeof reusePort;
        // The option read back must be 0 on the socket the library created.
        ASSERT_EQ(::getsockopt(listening, SOL_SOCKET, SO_REUSEPORT, &reusePort, &length), 0);
        EXPECT_EQ(reusePort, 0) << "library " << CPPHTTPLIB_VERSION;

        // A socket that asks for SO_REUSEPORT must still fail to bind beside ours.
        const int sharer = testhttp::ListenSharingPort(port);
        EXPECT_LT(sharer, 0) << "another socket listens on the port beside ours";
        if (sharer >= 0) ::close(sharer);
        RouteServer second;
        // A plain second server on the same port must also fail to bind.
        if (second.bind_to_port("127.0.0.1", port)) {
            ADD_FAILURE() << "a second server listens on the port beside ours";
            second.CloseListeningSocket();
        }

        // A connection that the server closes first leaves its side in TIME_WAIT.
        const int client = Connect(port, false);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(Readable(listening, 3000));
        // Accepting and closing on the server side makes the server close first, which puts its
        // end in TIME_WAIT before the restart is tried below.
        const int accepted = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        // The listening socket is closed before the restart; otherwise the new bind would meet a
        // live listener instead of only TIME_WAIT.
        server.CloseListeningSocket();
        RouteServer again;
        EXPECT_TRUE(again.bind_to_port("127.0.0.1", port)) << "a restart on the same port failed";
        again.CloseListeningSocket();
        ::close(client);
    }
}

TEST_F(RouteServerTest, AWidenedBacklogHoldsABurstOfConnectionsBeforeTheyAreAccepted) {
    RouteServer server;
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // Widened after the bind and before any client connects, while no accept loop runs.
    server.WidenBacklog();

    // No accept loop runs: every connection has to wait in the backlog. The library's own
    // backlog (5) would leave most of these in SYN_SENT for a second or more.
    constexpr int kBurst = 40;
    // Non-blocking connects, so all 40 are started at once and their completions are collected
    // together.
    std::vector<pollfd> clients;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = Connect(port, true);
        ASSERT_GE(fd, 0);
        clients.push_back({fd, POLLOUT, 0});
    }
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Polls in 50 ms rounds until every client reports POLLOUT or 500 ms pass.
    while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
        ::poll(clients.data(), clients.size(), 50);
        // Recounted from scratch on each pass, since revents holds only the latest poll's result.
        connected = 0;
        for (auto& p : clients)
            if (p.revents & POLLOUT) ++connected;
    }
    EXPECT_EQ(connected, kBurst);
    for (const auto& p : clients) ::close(p.fd);
    server.CloseListeningSocket();
}

TEST_F(RouteServerTest, AnAnswerComesWholeAndUncompressedAndClosesWhenAsked) {
    RouteServer server;
    const std::string text(8192, 'a');  // large enough for the library to compress it
    server.Get("/text", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });

    struct Case {
        bool last;
        const char* connection;
    };
    // A keep-alive answer must carry no Connection header, because HeaderOf returns "" when the
    // header is absent. The last request's answer must say close.
    for (const Case& c : {Case{false, ""}, Case{true, "close"}}) {
        SCOPED_TRACE(c.last ? "last request" : "keep-alive request");
        // The client offers every common encoding, yet the answer must still arrive uncompressed.
        HttpRequest request = MakeRequest("GET", "/text", {{"Accept-Encoding", "gzip, deflate, br"}});
        const auto reply = server.Answer(request, c.last);
        // The first 15 bytes are exactly the status line "HTTP/1.1 200 OK".
        EXPECT_EQ(reply.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.bytes.substr(0, 40);
        EXPECT_EQ(HeaderOf(reply.bytes, "Content-Encoding"), "");
        EXPECT_EQ(HeaderOf(reply.bytes, "Content-Length"), std::to_string(text.size()));
        EXPECT_EQ(BodyOf(reply.bytes), text);
        EXPECT_EQ(HeaderOf(reply.bytes, "Connection"), c.connection);
        EXPECT_EQ(reply.close, c.last);
    }
}

TEST_F(RouteServerTest, ABodyTheLibraryRefusesEndsTheConnection) {
    RouteServer server;
    bool reached = false;
    server.Post("/upload", [&](const httplib::Request&, httplib::Response&) { reached = true; });
    // A multipart body with no Content-Disposition part header, which the library parses and
    // rejects.
    HttpRequest request = MakeRequest("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b"}},
                                      "--b\r\nno disposition here\r\n");
    const auto reply = server.Answer(request, false);
    // The answer must be a 400, must close the connection, and must never reach the handler.
    EXPECT_EQ(reply.bytes.compare(0, 12, "HTTP/1.1 400"), 0) << reply.bytes.substr(0, 40);
    EXPECT_EQ(HeaderOf(reply.bytes, "Connection"), "close");
    EXPECT_TRUE(reply.close);
    EXPECT_FALSE(reached);
}

}  // namespace
