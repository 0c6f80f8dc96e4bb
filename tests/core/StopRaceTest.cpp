// A browser that keeps starting streams while the host stops the server: once the stop has
// returned, no capture, no offscreen mode and no undock request may be left, whatever the
// start was and whenever it came.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/HostFixture.h"
#include "tests/support/RawHttp.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kHostList =
    R"([{"id":7,"title":"Game","type":"GameView","viewType":"Game","docked":true,"x":100,"y":120,"w":400,"h":300}])";

class StopRace : public HostTest {
protected:
    std::string Status() {
        char text[512];
        int length = 0;
        return qvr.GetStreamStatusJson(text, sizeof(text), &length) ? std::string(text, static_cast<size_t>(length))
                                                                      : std::string();
    }
    // Nothing of a stream is left.
    void ExpectNothingRunning(int round) {
        const std::string status = Status();
        EXPECT_EQ(status.rfind("{\"capturing\":false,\"mode\":\"os_capture\",", 0), 0u) << "round " << round << status;
        EXPECT_FALSE(qvr.IsOffscreenActive()) << "round " << round;
        EXPECT_EQ(qvr.GetPendingUndockRequest(), 0) << "round " << round;
    }
};

TEST_F(StopRace, NothingARouteStartsOutlivesTheServerStop) {
    const int editor = desktop::CreateProcess("Zorvan");
    const cg::WindowID window = MovingWindow(editor);
    qvr.SetZorvanPid(editor);
    qvr.UpdateWindowList(kHostList);
    const std::string capture =
        "{\"windowId\":" + std::to_string(window) + ",\"fps\":30,\"width\":320,\"height\":240}";
    // A start that waits for the undock ends only at its next 100 ms round; it comes last, so
    // that one browser of every eighth round sends it.
    const std::string starts[][2] = {
        {"/stream/start", capture},
        {"/stream/start-offscreen", "{\"fps\":30}"},
        {"/stream/start-composite", "{\"fps\":30}"},
        {"/stream/start", capture},
        {"/stream/update-composite", "{\"fps\":30}"},
        {"/stream/start-offscreen", "{\"fps\":30}"},
        {"/stream/start", capture},
        {"/stream/start", "{\"windowId\":268435463}"},
    };
    testlog::BeginStderr();
    for (int round = 0; round < 200; ++round) {
        const int port = StartServer(0);
        ASSERT_GT(port, 0);
        std::atomic<bool> stopped{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> browsers;
        for (int b = 0; b < 2; ++b)
            browsers.emplace_back([&, b] {
                const auto& start = b == 0 ? starts[round % 8] : starts[(round + 3) % 7];
                while (!stopped) {
                    testhttp::Connection c(port);
                    testhttp::Response r;
                    if (!c.Exchange("POST", start[0], r, start[1])) break;  // the server is gone
                    ++answered;
                }
            });
        // Let the browsers' first requests get under way, at a different point each round.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 16)));
        qvr.StopServer();
        stopped = true;
        for (auto& b : browsers) b.join();
        ExpectNothingRunning(round);
        if (HasFailure()) break;
    }
    std::this_thread::sleep_for(200ms);  // members let go by a stop finish by now
    ExpectNothingRunning(200);
    testlog::TakeStderr();
}

}  // namespace
