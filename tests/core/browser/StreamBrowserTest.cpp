// Headless Chromium streams from libQivara as the host loads it (dlopen, exports by name),
// through the real routes: a window of the simulated desktop, frames the host pushes, and a
// docked view that the host undocks and redocks on its own thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/HostFixture.h"
#include "tests/core/PollingHost.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/Chromium.h"
#include "tests/support/PageServer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;

// Plain substring search over the page's JSON report, so a key and its value must be written
// exactly as the report spells them, with no spaces.
bool Has(const std::string& stats, const std::string& text) { return stats.find(text) != std::string::npos; }

// The test page on a server of its own and Chromium opened on it.
struct Browser {
    Browser(int signalPort, const std::string& query) {
        // The page server is a member, so it is already listening when this body runs and its port
        // can go into the URL; the signal port and the mode query follow as URL parameters.
        chromium = testbrowser::LaunchChromium("http://127.0.0.1:" + std::to_string(page.port) +
                                               "/?signal=" + std::to_string(signalPort) + "&" + query);
    }
    testhttp::PageServer page{QVR_STREAM_PAGE};
    std::unique_ptr<testbrowser::Chromium> chromium;
};

class StreamInBrowser : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        editor = desktop::CreateProcess("Zorvan");
        qvr.SetZorvanPid(editor);
        // An assertion failing here ends SetUp, and gtest then skips the test body, so no test
        // runs without a positive server port.
        ASSERT_GT(StartServer(0), 0);
    }
    int editor = 0;
};

TEST_F(StreamInBrowser, AWindowIsDecodedAtTheRequestedSizeAndItsInputReachesIt) {
    REQUIRE_PRIVATE_NETWORK();
    const cg::WindowID window = MovingWindow(editor);
    // The window sits at (100, 50) on the desktop. Posted events are compared in desktop
    // coordinates, so each point in the window is shifted by this origin.
    ASSERT_TRUE(desktop::MoveWindow(window, cg::RectMake(100, 50, 320, 240)));
    Browser browser(port, "mode=window&windowId=" + std::to_string(window) + "&width=480&height=360");
    const std::string stats = browser.page.Wait(40s, [](const std::string& s) {
        // The wait also stops on the first report holding "error", so a failure shows the page's
        // stats at once instead of after the full 40 s.
        return Has(s, "\"error\"") || (JsonNumber(s, "framesDecoded") > 20 && Has(s, "\"binarySent\":true"));
    });
    SCOPED_TRACE(stats);
    ASSERT_FALSE(Has(stats, "\"error\""));
    EXPECT_EQ(JsonNumber(stats, "width"), 480);
    EXPECT_EQ(JsonNumber(stats, "height"), 360);

    // The page clicked a quarter of the way into its 640 x 480 video: (80, 60) in the window.
    ASSERT_TRUE(desktop::WaitForPostedEvents(2, 5s));
    bool pressed = false;
    for (const auto& e : desktop::PostedEvents()) {
        if (e.type != cg::EventType::LeftMouseDown) continue;
        pressed = true;
        EXPECT_EQ(e.windowId, window);
        // 80 + 100 = 180 and 60 + 50 = 110: the window point moved by the window's origin.
        EXPECT_EQ(e.location.x, 180);
        EXPECT_EQ(e.location.y, 110);
    }
    EXPECT_TRUE(pressed);

    // Then a move sent as binary bytes: (10, 20) in the window.
    auto moved = [&] {
        for (const auto& e : desktop::PostedEvents())
            if (e.type == cg::EventType::MouseMoved && e.location.x == 110 && e.location.y == 70) return true;
        return false;
    };
    EXPECT_TRUE(testwait::Until(5s, moved));
}

TEST_F(StreamInBrowser, FramesTheHostPushesAreDecodedAndItsMessagesCome) {
    REQUIRE_PRIVATE_NETWORK();
    // The host: takes the request, renders at its size and 30 fps, and drains the messages.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> messages;  // under mutex
    std::thread host([&] {
        int width = 0, height = 0, fps = 0;
        char type[64];
        std::vector<uint8_t> frame;
        for (uint32_t tick = 0; !stop; ++tick) {
            // A buffer is allocated only when a request arrives. Until then the frame stays empty
            // and nothing is pushed.
            if (qvr.GetPendingOffscreenRequest(type, sizeof(type), &fps, &width, &height, nullptr))
                frame.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
            if (!frame.empty()) {
                for (size_t i = 0; i < frame.size(); i += 4) {
                    // Red is the column plus 4 per tick and green is the row plus 2 per tick, both
                    // wrapping through the uint8_t cast. Example: width 640, pixel 641 (column 1,
                    // row 1) at tick 3 gives red 13 and green 7.
                    frame[i] = static_cast<uint8_t>(i / 4 % static_cast<size_t>(width) + tick * 4);
                    frame[i + 1] = static_cast<uint8_t>(i / 4 / static_cast<size_t>(width) + tick * 2);
                    frame[i + 3] = 255;
                }
                qvr.PushFrame(frame.data(), width, height, width * 4);
            }
            char text[256];
            // Drains every pending message on each pass. The returned length builds the string, so
            // embedded NUL bytes are kept, which the byte-for-byte check below depends on.
            for (int n; (n = qvr.GetPendingInput(text, sizeof(text))) > 0;) {
                std::lock_guard<std::mutex> lock(mutex);
                messages.emplace_back(text, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(33ms);
        }
    });
    Browser browser(port, "mode=offscreen&width=640&height=360");
    const std::string stats = browser.page.Wait(40s, [](const std::string& s) {
        return Has(s, "\"error\"") || (JsonNumber(s, "framesDecoded") > 20 && JsonNumber(s, "acks") >= 3);
    });
    auto received = [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    };
    const bool greeted = testwait::Until(2s, [&] { return received("hello host"); });
    // The page's binary message, byte for byte.
    const std::string sent = {'\0', '\xff', 'h', 'i', '\xc3', '\x28', '\0'};
    const bool bytes = testwait::Until(5s, [&] { return received(sent); });
    // Read while the host thread is still polling, so the age reflects the live stream.
    const float age = qvr.GetSecondsSinceLastHeartbeat();
    stop = true;
    // The thread is joined before any ASSERT can return early. It holds references to these
    // locals, and destroying a joinable std::thread terminates the program.
    host.join();
    SCOPED_TRACE(stats);
    ASSERT_FALSE(Has(stats, "\"error\""));
    EXPECT_TRUE(Has(stats, "\"status\":\"offscreen\",\"windowType\":\"Game\""));
    EXPECT_EQ(JsonNumber(stats, "width"), 640);
    EXPECT_EQ(JsonNumber(stats, "height"), 360);
    EXPECT_GE(JsonNumber(stats, "acks"), 3);
    EXPECT_TRUE(greeted);
    EXPECT_TRUE(bytes);
    EXPECT_GE(age, 0.0f);
    EXPECT_LT(age, 2.0f);
}

TEST_F(StreamInBrowser, ADockedViewIsUndockedStreamedStoppedAndRedocked) {
    REQUIRE_PRIVATE_NETWORK();
    MovingWindow(editor);
    qvr.UpdateWindowList(
        R"([{"id":5,"title":"Game","type":"GameView","viewType":"Game","docked":true,"x":400,"y":300,"w":320,"h":240}])");
    // Constructed after the window list with the docked view (id 5) is set, and before the browser
    // asks for that view.
    PollingHost host(qvr, editor, {});
    // stopAfter makes the page stop the stream by itself. The wait below ends on the page's
    // "stopped" report.
    Browser browser(port, "mode=window&windowId=268435461&width=640&height=480&stopAfter=15");
    const std::string stats = browser.page.Wait(40s, [](const std::string& s) {
        return Has(s, "\"error\"") || Has(s, "\"stopped\":{");
    });
    SCOPED_TRACE(stats);
    ASSERT_FALSE(Has(stats, "\"error\""));
    EXPECT_TRUE(Has(stats, "\"started\":{\"status\":\"capturing\",\"windowId\":268435461,"));
    EXPECT_TRUE(Has(stats, "\"stopped\":{\"status\":\"stopped\"}"));
    EXPECT_GE(JsonNumber(stats, "framesDecoded"), 15);
    EXPECT_EQ(JsonNumber(stats, "width"), 640);
    EXPECT_EQ(host.UndockTaken(), 5);
    EXPECT_EQ(host.RedockTaken(), 5);
    // Zero means the view was redocked after the stream stopped.
    EXPECT_EQ(host.Undocked(), 0u) << "the undocked window is gone again";
}

}  // namespace
