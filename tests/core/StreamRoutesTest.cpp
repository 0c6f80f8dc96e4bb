// Window capture through the exports and the stream routes, with the host's polls on a
// thread of its own in real time: the replies, the status, where input lands, and the
// hand-shakes as the editor plays them.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/core/HostFixture.h"
#include "tests/core/PollingHost.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGame = 0x10000000u + 7;
constexpr const char* kHostList =
    R"([{"id":7,"title":"Game","type":"GameView","viewType":"Game","docked":true,"x":100,"y":120,"w":400,"h":300}])";

class StreamRoutes : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        editor = desktop::CreateProcess("Zorvan");
        desktop::SetFrontmostProcess(editor);
        main = PictureWindow(editor, "Zorvan - Main", 40, 30, 800, 600);
        qvr.SetZorvanPid(editor);
        qvr.UpdateWindowList(kHostList);
    }

    std::string Status() {
        int length = 0;
        qvr.GetStreamStatusJson(nullptr, 0, &length);
        std::string text(static_cast<size_t>(length), '\0');
        EXPECT_TRUE(qvr.GetStreamStatusJson(text.data(), length, &length));
        return text;
    }


    // The mouse-moved event that a move to (x, y) in the stream posts, once it is posted.
    desktop::PostedEvent MoveTo(int x, int y) {
        desktop::ClearPostedEvents();
        Post("/input", "{\"type\":\"mousemove\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}");
        EXPECT_TRUE(desktop::WaitForPostedEvents(1, 3s));
        const auto events = desktop::PostedEvents();
        return events.empty() ? desktop::PostedEvent{} : events.front();
    }

    int editor = 0;
    cg::WindowID main = 0;
};

TEST_F(StreamRoutes, ACaptureBeforeAnyServerStartChangesNothing) {
    const std::string before = Status();
    EXPECT_EQ(before, "{\"capturing\":false,\"mode\":\"os_capture\",\"windowId\":0,\"fps\":0,\"width\":0,\"height\":0,"
                      "\"frameCount\":0}");
    EXPECT_FALSE(qvr.StartCapture(static_cast<int>(main), 30, 640, 480));
    EXPECT_FALSE(qvr.StartCapture(static_cast<int>(kGame), 30, 640, 480));
    EXPECT_EQ(qvr.GetPendingUndockRequest(), 0);
    EXPECT_EQ(Status(), before);
}

TEST_F(StreamRoutes, StartRepliesAndStatusFromStartToStop) {
    ASSERT_GT(StartServer(0), 0);
    const struct {
        std::string body;
        std::string reply;
    } refused[] = {
        {"{}", "{\"error\":\"windowId is required\"}"},
        {"{\"windowId\":\"5\"}", "{\"error\":\"windowId is required\"}"},
        {"{\"windowId\":999999}", "{\"error\":\"failed to start capture\"}"},
    };
    for (const auto& row : refused) EXPECT_EQ(Post("/stream/start", row.body), row.reply) << row.body;

    const std::string id = std::to_string(main);
    EXPECT_EQ(Post("/stream/start", "{\"windowId\":" + id + "}"),
              "{\"status\":\"capturing\",\"windowId\":" + id + ",\"fps\":30,\"width\":1280,\"height\":720}");
    EXPECT_EQ(qvr.GetPendingUndockRequest(), 0) << "an OS window needs no undock";
    for (int i = 0; i < 300 && Status().find("\"frameCount\":0}") != std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    std::string status = Status();
    EXPECT_EQ(status.rfind("{\"capturing\":true,\"mode\":\"os_capture\",\"windowId\":" + id + ",\"fps\":30,", 0), 0u)
        << status;
    EXPECT_EQ(status.find("\"frameCount\":0}"), std::string::npos) << status;

    // Input lands in the captured window.
    const auto event = MoveTo(10, 20);
    EXPECT_EQ(event.location.x, 50);
    EXPECT_EQ(event.location.y, 50);
    EXPECT_EQ(event.targetPid, editor);

    EXPECT_EQ(Post("/stream/stop", ""), "{\"status\":\"stopped\"}");
    status = Status();
    EXPECT_EQ(status.rfind("{\"capturing\":false,\"mode\":\"os_capture\",\"windowId\":0,\"fps\":0,", 0), 0u) << status;
    EXPECT_EQ(status.find("\"frameCount\":0}"), std::string::npos) << "the last count stays" << status;
    EXPECT_EQ(Post("/stream/stop", ""), "{\"status\":\"stopped\"}") << "also when nothing runs";
}

// The editor polls on its own thread: a docked view is undocked into a window of its own,
// captured and targeted, and redocked at the stop.
TEST_F(StreamRoutes, ADockedViewIsUndockedCapturedAndRedocked) {
    ASSERT_GT(StartServer(0), 0);
    PollingHost host(qvr, editor, {});
    const std::string id = std::to_string(kGame);
    EXPECT_EQ(Post("/stream/start", "{\"windowId\":" + id + ",\"fps\":20,\"width\":640,\"height\":480}"),
              "{\"status\":\"capturing\",\"windowId\":" + id + ",\"fps\":20,\"width\":640,\"height\":480}");
    EXPECT_EQ(host.UndockTaken(), 7);
    ASSERT_NE(host.Undocked(), 0u);
    EXPECT_NE(Status().find("\"windowId\":" + id + ","), std::string::npos) << "the id asked for";
    const auto event = MoveTo(5, 6);
    EXPECT_EQ(event.location.x, 305);
    EXPECT_EQ(event.location.y, 206);
    EXPECT_EQ(event.windowId, host.Undocked());

    EXPECT_EQ(Post("/stream/stop", ""), "{\"status\":\"stopped\"}");
    EXPECT_EQ(host.RedockTaken(), 7);
}

// A stop that comes while a start waits for a host that does not poll ends the wait within
// a round instead of after 11 s; the start starts nothing and leaves no request behind.
// (The hand-shake tests time the round on a clock of their own.)
TEST_F(StreamRoutes, AStopEndsAStartThatWaitsForTheHost) {
    ASSERT_GT(StartServer(0), 0);
    testlog::BeginStderr();
    auto start = std::async(std::launch::async, [&] { return Post("/stream/start", "{\"windowId\":268435463}"); });
    const bool waiting = testlog::WaitForStderr("[QVR] Posted undock request, waiting for C# main thread...\n", 30s);
    EXPECT_EQ(Post("/stream/stop", ""), "{\"status\":\"stopped\"}");
    const bool ended = start.wait_for(8s) == std::future_status::ready;
    const std::string log = testlog::TakeStderr();
    ASSERT_TRUE(waiting) << log;
    ASSERT_TRUE(ended) << "the start waited on after the stop\n" << log;
    EXPECT_EQ(start.get(), "{\"error\":\"failed to start capture\"}");
    EXPECT_EQ(qvr.GetPendingUndockRequest(), 0);
    EXPECT_EQ(Status().find("\"capturing\":true"), std::string::npos);
}

// The one wait of the hand-shakes that runs its full length on the real clock here.
TEST_F(StreamRoutes, ARedockThatTheHostNeverTakesIsWithdrawnAfter3s) {
    ASSERT_GT(StartServer(0), 0);
    PollingHost host(qvr, editor, {true, false});
    ASSERT_TRUE(qvr.StartCapture(static_cast<int>(kGame), 30, 640, 480));
    testlog::BeginStderr();
    const auto begin = Clock::now();
    qvr.StopCapture();
    const auto took = Clock::now() - begin;
    const std::string log = testlog::TakeStderr();
    EXPECT_NE(log.find("[QVR] Redock request timed out (C# may not have polled yet)\n"), std::string::npos) << log;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(qvr.GetPendingRedockRequest(), 0);
}

// From the first step of a stop, every route gives the shutdown answer and starts nothing,
// also while the stop waits, for seconds, for the host to take the redock of its stream.
TEST_F(StreamRoutes, RoutesGiveTheShutdownAnswerWhileTheStopEndsAStream) {
    ASSERT_GT(StartServer(0), 0);
    PollingHost host(qvr, editor, {true, false});
    ASSERT_TRUE(qvr.StartCapture(static_cast<int>(kGame), 30, 640, 480));
    testlog::BeginStderr();
    auto stop = std::async(std::launch::async, [&] { qvr.StopServer(); });
    const bool stopping = testlog::WaitForStderr("[QVR] Requesting redock for Zorvan InstanceID=7\n", 30s);
    const struct {
        const char* method;
        const char* path;
        std::string body;
    } requests[] = {
        {"GET", "/windows", ""},
        {"POST", "/stream/start-offscreen", "{\"windowType\":\"Game\",\"fps\":30}"},
        {"POST", "/stream/start", "{\"windowId\":" + std::to_string(main) + "}"},
        {"GET", "/stream/status", ""},
    };
    int answered = 0;
    for (const auto& request : requests) {
        testhttp::Connection c(port);
        testhttp::Response r;
        // The stop goes on meanwhile: a request that finds the server gone is not answered.
        if (!c.Exchange(request.method, request.path, r, request.body)) continue;
        ++answered;
        EXPECT_EQ(r.status, 503) << request.path;
        EXPECT_EQ(r.body, "{\"error\":\"server shutting down\"}") << request.path;
    }
    const bool stopped = stop.wait_for(30s) == std::future_status::ready;
    const std::string log = testlog::TakeStderr();
    ASSERT_TRUE(stopping) << log;
    ASSERT_TRUE(stopped) << log;
    EXPECT_GT(answered, 0) << "no request came while the stop waited";
    EXPECT_FALSE(qvr.IsOffscreenActive());
    EXPECT_EQ(Status().rfind("{\"capturing\":false,", 0), 0u) << Status();
}

TEST_F(StreamRoutes, QuietCallsWriteOnlyTheirLines) {
    ASSERT_GT(StartServer(0), 0);
    EXPECT_FALSE(qvr.StartCapture(999999, 24, 320, 200));
    ASSERT_NE(Status().find("\"windowId\":999999,\"fps\":24"), std::string::npos) << "kept even when it failed";

    testlog::BeginStderr();
    qvr.StopCapture();
    EXPECT_EQ(testlog::TakeStderr(), "");
    EXPECT_NE(Status().find("\"windowId\":0,\"fps\":0,\"width\":320,\"height\":200"), std::string::npos) << Status();

    testlog::BeginStderr();
    qvr.CompleteRedock(7);
    EXPECT_EQ(testlog::TakeStderr(), "[QVR] Redock completed: InstanceID=7\n");
    EXPECT_EQ(qvr.GetPendingRedockRequest(), 0);

    testlog::BeginStderr();
    qvr.CompleteUndock(7, 0x2a);
    EXPECT_EQ(testlog::TakeStderr(), "[QVR] Undock completed: InstanceID=7 -> OS window 0x2a\n");
}

}  // namespace
