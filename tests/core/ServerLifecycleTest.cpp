// Start and stop through the exports: ports, repeated calls, a server that ended on its own,
// and many cycles that leave nothing behind.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/socket.h>

#include "tests/core/HostFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ListeningSocket.h"
#include "tests/support/RawHttp.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

const char* const kProbeLines[] = {"[QVR] H.264 HW encoder available\n", "[QVR] VP8 software encoder available\n",
                                   "[QVR] Codec selected: H.264 (preference)\n"};

size_t Entries(const char* path) {
    size_t n = 0;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

std::pair<size_t, size_t> Counts() { return {Entries("/proc/self/task"), Entries("/proc/self/fd")}; }

// Threads and descriptors once they are back at `target` or below (a stop may let a server
// thread finish on its own, and the platform's shared pool ends when nothing holds it), or
// as they are when time is up.
std::pair<size_t, size_t> SettledCounts(std::pair<size_t, size_t> target) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::pair<size_t, size_t> now = Counts();
    while ((now.first > target.first || now.second > target.second) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = Counts();
    }
    return now;
}

// The window list that a server answers (the host's own text while the desktop shows
// none of the host's windows), from a fresh connection.
std::string WindowsOn(int port) {
    testhttp::Connection c(port);
    testhttp::Response r;
    return c.Exchange("GET", "/windows", r) ? r.body : "no answer";
}

// The port that the other host's start returned, -1 when it said nothing.
int PortFrom(testproc::ChildProcess& host) {
    std::string line;
    if (!host.readLine(line, 30s) || line.rfind("port ", 0) != 0) return -1;
    return std::atoi(line.c_str() + 5);
}

class ServerLifecycle : public HostTest {};

// A second editor of the same user on the same port, in either order: whoever binds first
// answers every request, and the other's start answers 0 and leaves its core stopped.
TEST_F(ServerLifecycle, APortServedByAnotherProcessIsNeverShared) {
    const std::string ours = R"([{"id":1,"title":"ours","viewType":""}])";
    const std::string theirs = R"([{"id":2,"title":"theirs","viewType":""}])";
    qvr.UpdateWindowList(ours.c_str());
    {
        testproc::ChildProcess other({QVR_PORT_HOST, "0", theirs});
        const int port = PortFrom(other);
        ASSERT_GT(port, 0);
        testlog::BeginStderr();
        EXPECT_EQ(StartServer(port), 0);
        testlog::TakeStderr();
        EXPECT_FALSE(qvr.IsRunning());
        EXPECT_EQ(qvr.GetBoundPort(), 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(WindowsOn(port), theirs) << "request " << i;
        other.closeInput();
        EXPECT_EQ(other.wait(10s), 0);
    }
    const int port = StartServer(0);
    ASSERT_GT(port, 0);
    testproc::ChildProcess other({QVR_PORT_HOST, std::to_string(port), theirs});
    EXPECT_EQ(PortFrom(other), 0) << "the other host bound our port";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(WindowsOn(port), ours) << "request " << i;
    other.closeInput();
    EXPECT_EQ(other.wait(10s), 0);
}

TEST_F(ServerLifecycle, AnyPortThenTheSamePortAgainWithoutProbing) {
    testlog::BeginStderr();
    const int port = StartServer(0);
    std::string log = testlog::TakeStderr();
    ASSERT_GT(port, 0);
    EXPECT_EQ(qvr.GetBoundPort(), port);
    EXPECT_TRUE(qvr.IsRunning());
    for (const char* line : kProbeLines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_NE(log.find("[QVR] Server started on port " + std::to_string(port) + "\n"), std::string::npos) << log;
    EXPECT_TRUE(testhttp::Accepts(port));

    for (int other : {0, port, port + 1, 80}) {
        testlog::BeginStderr();
        EXPECT_EQ(StartServer(other), port);
        log = testlog::TakeStderr();
        EXPECT_EQ(log, "") << "second start with port " << other;
    }
}

TEST_F(ServerLifecycle, StopTwiceThenStartProbesAgain) {
    const int port = StartServer(0);
    ASSERT_GT(port, 0);
    testlog::BeginStderr();
    qvr.StopServer();
    std::string log = testlog::TakeStderr();
    EXPECT_NE(log.find("[QVR] Server stopped\n"), std::string::npos) << log;
    EXPECT_FALSE(qvr.IsRunning());
    EXPECT_EQ(qvr.GetBoundPort(), 0);
    EXPECT_FALSE(testhttp::Accepts(port));

    testlog::BeginStderr();
    qvr.StopServer();
    EXPECT_EQ(testlog::TakeStderr(), "");

    testlog::BeginStderr();
    EXPECT_GT(StartServer(0), 0);
    log = testlog::TakeStderr();
    for (const char* line : kProbeLines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(ServerLifecycle, ServerThatEndedOnItsOwnIsStartedAgainWithTheLine) {
    const int port = StartServer(0);
    ASSERT_GT(port, 0);
    const int fd = testhttp::ListeningSocketOn(port);
    ASSERT_GE(fd, 0);
    {
        // Once a request went through, the loop is certainly waiting in accept.
        testhttp::Connection warm(port);
        testhttp::Response probe;
        ASSERT_TRUE(warm.Exchange("GET", "/health", probe, "", {{"Connection", "close"}}));
    }
    shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(testwait::Until(10s, [&] { return !qvr.IsRunning(); }));

    testlog::BeginStderr();
    const int again = StartServer(0);
    const std::string log = testlog::TakeStderr();
    ASSERT_GT(again, 0);
    EXPECT_TRUE(qvr.IsRunning());
    EXPECT_EQ(qvr.GetBoundPort(), again);
    const size_t died = log.find("[QVR] HTTP server died unexpectedly, restarting...\n");
    ASSERT_NE(died, std::string::npos) << log;
    EXPECT_LT(died, log.find(kProbeLines[0])) << log;
    testhttp::Connection c(again);
    testhttp::Response r;
    ASSERT_TRUE(c.Exchange("GET", "/health", r));
    EXPECT_EQ(r.status, 200);
}

// What a cycle leaves behind adds up over many: the counts after 200 more cycles are no
// higher than after the first ones (which may still hold a server thread that a stop let go,
// or pools made on first use).
TEST_F(ServerLifecycle, ManyCyclesLeaveNoThreadOrDescriptorBehind) {
    testlog::BeginStderr();
    const auto cycles = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int port = StartServer(0);
            qvr.StopServer();
            if (port <= 0) return false;
        }
        return true;
    };
    const bool warm = cycles(10);
    const auto before = Counts();
    const bool started = warm && cycles(200);
    const auto after = SettledCounts(before);
    const std::string log = testlog::TakeStderr();
    ASSERT_TRUE(started) << log;
    EXPECT_LE(after.first, before.first) << "threads";
    EXPECT_LE(after.second, before.second) << "descriptors";
}

}  // namespace
