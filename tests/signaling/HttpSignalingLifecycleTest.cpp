// Start, Stop and the server thread: ports, hand-shakes, bounded waits, restarts, and
// server threads that Stop had to let go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "signaling/HttpSignaling.h"
#include "tests/signaling/SignalingTestSupport.h"
#include "tests/support/ListeningSocket.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using testhttp::Connection;
using testhttp::ListeningSocketOn;
using testhttp::Response;

int Milliseconds(Clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Status of GET /health on a fresh connection, 0 when there is no answer.
int HealthStatus(int port) {
    Connection c(port);
    Response r;
    return c.Exchange("GET", "/health", r) ? r.status : 0;
}

// A plain listener without port reuse, holding a port.
class PlainListener {
public:
    PlainListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 4) == 0) {
            socklen_t len = sizeof(addr);
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
    }
    ~PlainListener() { close(fd); }
    int fd = -1;
    int port = 0;
};

// A gate that a member can wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};

    void Wait() {
        ++waiting;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    bool AwaitWaiter() {
        for (int i = 0; i < 500 && waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return waiting > 0;
    }
};

// Makes the accept loop of a server on `port` fail the way a broken socket would, and
// waits until the server notices. Returns what the server wrote meanwhile.
std::string BreakAcceptLoop(HttpSignaling& server, int port) {
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = ListeningSocketOn(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(fd, 0);
    {
        // Once a request went through, the loop is certainly waiting in accept.
        Connection warm(port);
        Response probe;
        EXPECT_TRUE(warm.Exchange("GET", "/health", probe, "", {{"Connection", "close"}}));
    }
    testlog::LogRecorder logs;
    shutdown(fd, SHUT_RDWR);
    testwait::Until(std::chrono::seconds(10), [&] { return !server.IsRunning(); });
    return logs.Take();
}

TEST(Lifecycle, StartOnAnyPortReportsTheRealPort) {
    HttpSignaling server;
    testlog::LogRecorder logs;
    const int port = server.Start(0, HttpSignalingCallbacks());
    const std::string log = logs.Take();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(server.GetBoundPort(), port);
    EXPECT_NE(log.find("[QVR] HTTP server dynamically bound to 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos)
        << log;
    Connection c(port);
    Response r;
    ASSERT_TRUE(c.Exchange("GET", "/health", r));
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
}

// Whoever holds the port, and whether or not it would share it, the port is not ours.
TEST(Lifecycle, OccupiedPortFailsAndLeavesNothingRunning) {
    for (const bool sharing : {false, true}) {
        SCOPED_TRACE(sharing ? "a holder that would share its port" : "a plain holder");
        PlainListener plain;
        const int sharer = sharing ? testhttp::ListenSharingPort(0) : -1;
        const int held = sharing ? testhttp::PortOf(sharer) : plain.port;
        ASSERT_GT(held, 0);
        HttpSignaling server;
        testlog::LogRecorder logs;
        EXPECT_EQ(server.Start(held, HttpSignalingCallbacks()), 0);
        const std::string log = logs.Take();
        EXPECT_FALSE(server.IsRunning());
        EXPECT_EQ(server.GetBoundPort(), 0);
        EXPECT_NE(log.find("[QVR] HTTP server failed to bind on 127.0.0.1:" + std::to_string(held)), std::string::npos)
            << log;
        // Still usable afterwards.
        EXPECT_GT(server.Start(0, HttpSignalingCallbacks()), 0);
        if (sharer >= 0) close(sharer);
    }
}

TEST(Lifecycle, PortsOutsideTheTcpRangeAreRefused) {
    for (int port : {-1, 65536, 70000, -65536}) {
        HttpSignaling server;
        EXPECT_EQ(server.Start(port, HttpSignalingCallbacks()), 0) << port;
        EXPECT_FALSE(server.IsRunning()) << port;
        EXPECT_EQ(server.GetBoundPort(), 0) << port;
    }
}

TEST(Lifecycle, SecondStartKeepsTheFirstCallbacks) {
    auto first = std::make_shared<CallRecorder>();
    auto second = std::make_shared<CallRecorder>();
    HttpSignaling server;
    const int port = server.Start(0, RecordingCallbacks(first));
    ASSERT_GT(port, 0);
    EXPECT_EQ(server.Start(0, RecordingCallbacks(second)), port);
    EXPECT_EQ(server.Start(12345, RecordingCallbacks(second)), port);
    Connection c(port);
    Response r;
    ASSERT_TRUE(c.Exchange("GET", "/codec", r));
    EXPECT_EQ(first->Calls().size(), 1u);
    EXPECT_TRUE(second->Calls().empty());
}

TEST(Lifecycle, StopWhenIdleDoesNothing) {
    HttpSignaling server;
    testlog::LogRecorder logs;
    server.Stop();
    server.Stop();
    EXPECT_EQ(logs.Take(), "");
    EXPECT_FALSE(server.IsRunning());
}

TEST(Lifecycle, StartAgainOnTheSamePortRightAfterStop) {
    HttpSignaling server;
    const int port = server.Start(0, HttpSignalingCallbacks());
    ASSERT_GT(port, 0);
    for (int i = 0; i < 5; ++i) {
        server.Stop();
        EXPECT_FALSE(server.IsRunning());
        EXPECT_EQ(server.GetBoundPort(), 0);
        ASSERT_EQ(server.Start(port, HttpSignalingCallbacks()), port) << "round " << i;
        EXPECT_EQ(HealthStatus(port), 200);
    }
}

// The first step of a long stop: the server keeps running, and every route, the member's
// ones and the health check alike, gives the shutdown answer; the next start serves again.
TEST(Lifecycle, StopServingAnswersEveryRouteWithTheShutdownAnswer) {
    HttpSignaling server;
    std::atomic<int> calls{0};
    HttpSignalingCallbacks callbacks;
    callbacks.getStatus = [&] {
        ++calls;
        return std::string("{}");
    };
    const int port = server.Start(0, callbacks);
    ASSERT_GT(port, 0);
    server.StopServing();
    EXPECT_TRUE(server.IsRunning());
    for (const char* path : {"/stream/status", "/health"}) {
        Connection c(port);
        Response r;
        ASSERT_TRUE(c.Exchange("GET", path, r)) << path;
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, "{\"error\":\"server shutting down\"}") << path;
    }
    EXPECT_EQ(calls.load(), 0);
    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    ASSERT_GT(server.Start(port, callbacks), 0);
    EXPECT_EQ(HealthStatus(port), 200);
}

// Start returns as soon as the bind is reported, before the accept loop runs, so an
// immediate Stop lands in the window where the library's own stop does nothing. Once Stop
// has returned, nothing may accept on the port: a socket left listening would share it
// with the next server started there.
TEST(Lifecycle, QuickStartStopNeverLeavesAServerBehind) {
    HttpSignaling server;
    for (int i = 0; i < 200; ++i) {
        const int port = server.Start(0, HttpSignalingCallbacks());
        ASSERT_GT(port, 0);
        server.Stop();
        ASSERT_FALSE(server.IsRunning());
        ASSERT_FALSE(testhttp::Accepts(port)) << "server still accepting after Stop, round " << i;
    }
}

TEST(Lifecycle, StopIsBoundedWhileAMemberBlocks) {
    auto gate = std::make_shared<Gate>();
    HttpSignalingCallbacks c;
    c.startStream = [gate](const std::string&) {
        gate->Wait();
        return std::string("{\"status\":\"late\"}");
    };
    auto server = std::make_unique<HttpSignaling>();
    const int port = server->Start(0, c);
    ASSERT_GT(port, 0);

    auto pending = std::async(std::launch::async, [port] {
        Connection conn(port);
        Response r;
        conn.Exchange("POST", "/stream/start", r, "{}");
        return r;
    });
    ASSERT_TRUE(gate->AwaitWaiter());

    const auto begin = Clock::now();
    server->Stop();
    const int took = Milliseconds(Clock::now() - begin);
    EXPECT_LT(took, 600) << "Stop took " << took << " ms";
    EXPECT_FALSE(server->IsRunning());
    EXPECT_EQ(server->GetBoundPort(), 0);

    // The object may go away while its old server thread still serves the request.
    server.reset();
    gate->Open();
    const Response late = pending.get();
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, "{\"status\":\"late\"}");
}

// A thread that Stop let go finishes its own requests with its own callbacks, and never
// calls the callbacks of the next server on the same object.
TEST(Lifecycle, LetGoServerNeverReachesTheNextGeneration) {
    auto gate = std::make_shared<Gate>();
    auto older = std::make_shared<CallRecorder>();
    auto newer = std::make_shared<CallRecorder>();
    HttpSignalingCallbacks first = RecordingCallbacks(older);
    first.startStream = [gate, older](const std::string& body) {
        gate->Wait();
        older->Add("startStream", body);
        return std::string("{\"from\":\"first\"}");
    };

    HttpSignaling server;
    const int port = server.Start(0, first);
    ASSERT_GT(port, 0);
    auto pending = std::async(std::launch::async, [port] {
        Connection conn(port);
        Response r;
        conn.Exchange("POST", "/stream/start", r, "{}");
        return r;
    });
    ASSERT_TRUE(gate->AwaitWaiter());
    server.Stop();

    ASSERT_EQ(server.Start(port, RecordingCallbacks(newer)), port);
    EXPECT_TRUE(server.IsRunning());
    gate->Open();
    EXPECT_EQ(pending.get().body, "{\"from\":\"first\"}");

    Connection conn(port);
    Response r;
    ASSERT_TRUE(conn.Exchange("POST", "/stream/start", r, "{}"));
    EXPECT_EQ(r.body, "{\"from\":\"startStream\"}");
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(server.GetBoundPort(), port);
    EXPECT_EQ(newer->Calls().size(), 1u);
    EXPECT_EQ(older->Calls().size(), 1u);
}

TEST(Lifecycle, AcceptLoopEndingOnItsOwnIsNoticedAndRestartable) {
    HttpSignaling server;
    const int port = server.Start(0, HttpSignalingCallbacks());
    ASSERT_GT(port, 0);
    const std::string log = BreakAcceptLoop(server, port);
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(server.GetBoundPort(), port);
    EXPECT_NE(log.find("[QVR] HTTP server listen_after_bind exited on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << log;

    const int again = server.Start(0, HttpSignalingCallbacks());
    ASSERT_GT(again, 0);
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(HealthStatus(again), 200);
}

TEST(Lifecycle, StopAfterTheLoopEndedJoinsItAndForgetsThePort) {
    HttpSignaling server;
    const int port = server.Start(0, HttpSignalingCallbacks());
    ASSERT_GT(port, 0);
    BreakAcceptLoop(server, port);
    ASSERT_FALSE(server.IsRunning());
    server.Stop();
    EXPECT_EQ(server.GetBoundPort(), 0);
}

TEST(Lifecycle, DestroyingNeverStartedOrStoppedObjectsIsQuiet) {
    testlog::LogRecorder logs;
    { HttpSignaling idle; }
    {
        HttpSignaling stopped;
        stopped.Stop();
    }
    EXPECT_EQ(logs.Take(), "");
    {
        HttpSignaling running;
        ASSERT_GT(running.Start(0, HttpSignalingCallbacks()), 0);
    }
}

}  // namespace
