// Window capture with the undock and redock hand-shakes, against a host that polls on its
// own thread. The core's waits run on the scripted host's clock, so each case takes what the
// capture service takes and no more, and the host's answers land at exact points of the waits.
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "platform/Desktop.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/ScriptedHost.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

// Two docked views and the editor's own window, as the host lists them.
constexpr const char* kHostList =
    R"([{"id":1,"title":"Zorvan - Main","type":"MainWindow","viewType":"","docked":false,"x":0,"y":0,"w":1280,"h":800},)"
    R"({"id":7,"title":"Game","type":"GameView","viewType":"Game","docked":true,"x":100,"y":120,"w":400,"h":300},)"
    R"({"id":8,"title":"Scene","type":"SceneView","viewType":"Scene","docked":true,"x":600,"y":120,"w":320,"h":240}])";
constexpr uint32_t kGame = QivaraServer::kVirtualWindowBase + 7;
constexpr uint32_t kScene = QivaraServer::kVirtualWindowBase + 8;

std::string Hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", id);
    return text;
}

// The host's side of a case. Written on the host's thread while the core sleeps its rounds,
// read by the test once the core's call has returned.
struct HostSide {
    QivaraServer& core;
    int editor = 0;
    int other = 0;
    int taken = 0;            // the undock request the host took
    int64_t takenAt = -1;
    int takenTwice = 0;       // a second poll right after the first
    cg::WindowID made = 0;    // the last window the host opened

    // Takes the undock request at the first step that finds one.
    bool Take(int64_t now) {
        if (taken == 0) {
            taken = core.GetPendingUndockRequest();
            if (taken != 0) {
                takenAt = now;
                takenTwice = core.GetPendingUndockRequest();
            }
        }
        return taken != 0;
    }
    void Forget() {
        taken = 0;
        takenAt = -1;
        takenTwice = 0;
        made = 0;
    }
    cg::WindowID Open(int pid, const std::string& title, int w, int h) {
        return made = PictureWindow(pid, title, 200, 150, w, h);
    }
};

class Handshake : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::Reset();
        side.editor = desktop::CreateProcess("Zorvan");
        side.other = desktop::CreateProcess("Other");
        PictureWindow(side.editor, "Zorvan - Main", 0, 0, 1280, 800);
        PictureWindow(side.editor, "Console", 0, 820, 600, 200);
        core.SetZorvanPid(side.editor);
        core.UpdateWindowList(kHostList);
        const int port = core.Start(0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // A view still undocked is redocked at once by a host that polls.
        host.SetPlay([this](int64_t) { core.GetPendingRedockRequest(); });
        core.Stop();
        host.SetPlay(nullptr);
        desktop::Reset();
    }

    // Starts `windowId` with the host playing `play`; the log, and the clock at the return.
    bool Start(uint32_t windowId, std::function<void(HostSide&, int64_t)> play, std::string& log, int64_t& took) {
        host.SetPlay([this, play](int64_t now) {
            if (play) play(side, now);
        });
        const int64_t begin = host.NowMs();
        logs.Clear();
        const bool started = core.StartCapture(windowId, 30, 640, 360);
        log = logs.Take();
        took = host.NowMs() - begin;
        return started;
    }

    // The lines in this order, each as a part of one line of the log.
    static void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
            at = found + line.size();
        }
    }

    testlog::LogRecorder logs;
    ScriptedHost host;  // outlives the core, whose waits run on its clock
    QivaraServer core{[this](std::chrono::milliseconds round) { host.Sleep(round); }};
    HostSide side{core};
};

// ---- Undock: the table of what the host does during a start ----

struct UndockCase {
    const char* name;
    uint32_t windowId;
    bool byHostPid;  // zorvanPid is the editor's, else 0
    std::function<void(HostSide&, int64_t)> play;
    bool started;
    int64_t tookMs;                          // on the host's clock
    std::vector<std::string> lines;          // in order; {win} is the window the host opened
    std::vector<std::string> absent;
};

const std::vector<std::string> kRegionLines = {
    "[QVR] Undock failed/timed out for InstanceID=7, falling back to region capture\n",
    "[QVR] Region for vid=0x10000007: (100,120 400x300)\n",
    "[QVR-MacInput] Target region=(100,120 400x300) pid={editor}\n",
    "[QVR] Starting region capture for virtual window 0x10000007: (100,120 400x300)\n",
    "[QVR-MacCapture] SCK region capture started (100,120 400x300)",
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const UndockCase kUndockCases[] = {
    {"OsWindowNeedsNoUndock", 0, true, nullptr, true, 0,
     {"[QVR-MacInput] Target window={mainDec} ", "[QVR-MacCapture] SCK capture started for window {mainDec} "},
     {"Requesting undock"}},
    {"UndockedWithinTheWait", kGame, true,
     [](HostSide& h, int64_t now) {
         if (h.Take(now) && now == h.takenAt + 150)
             h.core.CompleteUndock(h.taken, static_cast<int>(h.Open(h.editor, "Game", 640, 480)));
     },
     true, 200,
     {"[QVR] Requesting undock for Zorvan InstanceID=7 (windows before: 2)\n",
      "[QVR] Posted undock request, waiting for C# main thread...\n",
      "[QVR] Undock completed: InstanceID=7 -> OS window {win}\n", "[QVR] Undocked InstanceID=7 -> OS window {win}\n",
      "[QVR-MacInput] Target window={winDec} ", "[QVR-MacCapture] SCK capture started for window {winDec} "},
     {"Still waiting", "Detected", "region"}},
    {"ReportOfWindow0EndsTheWaitAndTheSearchSkipsSmallAndKnownWindows", kGame, true,
     [](HostSide& h, int64_t now) {
         h.Take(now);
         if (now == 250) {
             h.Open(h.editor, "Tiny", 40, 40);
             h.Open(h.editor, "Thin", 30, 300);
             h.core.CompleteUndock(7, 0);
         }
         if (now == 650) h.Open(h.editor, "Game", 200, 200);
     },
     true, 700,
     {"[QVR] Undock completed: InstanceID=7 -> OS window 0x0\n",
      "[QVR] Detected new OS window {win} 'Game' after undock (attempt 4)\n",
      "[QVR] Undocked InstanceID=7 -> OS window {win}\n", "[QVR-MacCapture] SCK capture started for window {winDec} "},
     {"Still waiting", "region"}},
    {"ReportOfWindow0AndNoNewWindowCapturesTheRegion", kGame, true,
     [](HostSide& h, int64_t now) {
         h.Take(now);
         if (now == 100) h.core.CompleteUndock(7, 0);
     },
     true, 3100, Concat({"[QVR] Undock completed: InstanceID=7 -> OS window 0x0\n"}, kRegionLines),
     {"Still waiting", "Detected"}},
    {"NoReportWaits8sWithProgressThenSearches3sThenTheRegion", kGame, true, nullptr, true, 11000,
     Concat({"[QVR] Posted undock request, waiting for C# main thread...\n",
             "[QVR] Still waiting for undock completion... (10/80)\n",
             "[QVR] Still waiting for undock completion... (20/80)\n",
             "[QVR] Still waiting for undock completion... (30/80)\n",
             "[QVR] Still waiting for undock completion... (40/80)\n",
             "[QVR] Still waiting for undock completion... (50/80)\n",
             "[QVR] Still waiting for undock completion... (60/80)\n",
             "[QVR] Still waiting for undock completion... (70/80)\n"},
            kRegionLines),
     {"(0/80)", "(80/80)", "Undock completed"}},
    {"WithPid0ANewWindowOfAnyApplicationEndsTheSearch", kGame, false,
     [](HostSide& h, int64_t now) {
         h.Take(now);
         if (now == 100) h.core.CompleteUndock(7, 0);
         if (now == 400) h.Open(h.other, "Browser", 300, 200);
     },
     true, 400,
     {"[QVR] Detected new OS window {win} 'Browser' after undock (attempt 3)\n",
      "[QVR-MacInput] Target window={winDec} pid={other} ", "[QVR-MacCapture] SCK capture started for window {winDec} "},
     {"region"}},
    {"AReportForAnotherInstanceIsIgnored", kGame, true,
     [](HostSide& h, int64_t now) {
         h.Take(now);
         if (now == 50) h.core.CompleteUndock(99, 0x1234);
         if (now == 300) h.core.CompleteUndock(7, static_cast<int>(h.Open(h.editor, "Game", 640, 480)));
     },
     true, 300,
     {"[QVR] Ignoring undock report for InstanceID=99 while waiting for InstanceID=7\n",
      "[QVR] Undocked InstanceID=7 -> OS window {win}\n", "[QVR-MacCapture] SCK capture started for window {winDec} "},
     {"Undocked InstanceID=7 -> OS window 0x1234"}},
    {"AViewWithoutARegionStartsNothingAndKeepsTheInputTarget", QivaraServer::kVirtualWindowBase + 9, true, nullptr,
     false, 11000,
     {"[QVR] Undock failed/timed out for InstanceID=9, falling back to region capture\n",
      "[QVR] No region found for virtual window 0x10000009\n"},
     {"Target", "SCK"}},
};

void PrintTo(const UndockCase& c, std::ostream* os) { *os << c.name; }

class UndockStart : public Handshake, public ::testing::WithParamInterface<UndockCase> {};

TEST_P(UndockStart, Case) {
    const UndockCase& c = GetParam();
    if (!c.byHostPid) core.SetZorvanPid(0);
    const cg::WindowID mainWindow = desktop::Windows().back().id;  // the first one opened
    std::string log;
    int64_t took = 0;
    const bool started = Start(c.windowId == 0 ? mainWindow : c.windowId, c.play, log, took);

    auto expand = [&](std::string line) {
        const std::pair<const char*, std::string> fields[] = {
            {"{win}", Hex(side.made)},           {"{winDec}", std::to_string(side.made)},
            {"{mainDec}", std::to_string(mainWindow)}, {"{editor}", std::to_string(side.editor)},
            {"{other}", std::to_string(side.other)}};
        for (const auto& [key, value] : fields)
            for (size_t at = line.find(key); at != std::string::npos; at = line.find(key))
                line.replace(at, std::string(key).size(), value);
        return line;
    };
    std::vector<std::string> lines;
    for (const auto& line : c.lines) lines.push_back(expand(line));
    EXPECT_EQ(started, c.started) << log;
    EXPECT_EQ(took, c.tookMs) << log;
    ExpectInOrder(log, lines);
    for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    // Whatever came of it, no undock request is left for the host to take later.
    EXPECT_EQ(core.GetPendingUndockRequest(), 0);
    EXPECT_EQ(side.takenTwice, 0) << "a request is handed out once";
    // The stream reports the id that was asked for, a virtual one included.
    EXPECT_EQ(static_cast<uint32_t>(core.captureWindowId.load()), c.windowId == 0 ? mainWindow : c.windowId);
    EXPECT_EQ(std::atomic_load(&core.capture)->IsCapturing(), c.started);
}

INSTANTIATE_TEST_SUITE_P(Table, UndockStart, ::testing::ValuesIn(kUndockCases),
                         [](const ::testing::TestParamInfo<UndockCase>& info) { return info.param.name; });

// ---- Redock ----

// The host undocks the Game view into a window of its own at its first poll.
void UndockAtOnce(HostSide& h, int64_t now) {
    if (h.made == 0 && h.Take(now)) h.core.CompleteUndock(h.taken, static_cast<int>(h.Open(h.editor, "Game", 640, 480)));
}

TEST_F(Handshake, RedockTakenByTheHost250msLaterIsAcknowledgedAfter300ms) {
    std::string log;
    int64_t took = 0;
    ASSERT_TRUE(Start(kGame, UndockAtOnce, log, took)) << log;

    const int64_t posted = host.NowMs();
    int redock = 0;
    host.SetPlay([&](int64_t now) {
        if (now >= posted + 250 && redock == 0) redock = core.GetPendingRedockRequest();
    });
    logs.Clear();
    core.StopCapture();
    log = logs.Take();
    EXPECT_EQ(redock, 7);
    ExpectInOrder(log, {"[QVR-MacCapture] Stopped capture\n", "[QVR] Requesting redock for Zorvan InstanceID=7\n",
                        "[QVR] Redock acknowledged by C# after 300 ms\n"});
    EXPECT_EQ(host.NowMs() - posted, 300);
    EXPECT_EQ(core.captureWindowId.load(), 0);
    EXPECT_EQ(core.captureFps.load(), 0);
}

TEST_F(Handshake, RedockNeverTakenTimesOutAfter3sAndIsWithdrawn) {
    std::string log;
    int64_t took = 0;
    ASSERT_TRUE(Start(kGame, UndockAtOnce, log, took)) << log;
    host.SetPlay(nullptr);
    const int64_t posted = host.NowMs();
    logs.Clear();
    core.StopCapture();
    log = logs.Take();
    ExpectInOrder(log, {"[QVR] Requesting redock for Zorvan InstanceID=7\n",
                        "[QVR] Redock request timed out (C# may not have polled yet)\n"});
    EXPECT_EQ(log.find("acknowledged"), std::string::npos);
    EXPECT_EQ(host.NowMs() - posted, 3000);
    EXPECT_EQ(core.GetPendingRedockRequest(), 0);

    // The view is not recorded as undocked any more: the next stop asks for nothing.
    logs.Clear();
    core.StopCapture();
    EXPECT_EQ(logs.Take(), "");
}

TEST_F(Handshake, AStartRedocksTheViewThatAnEarlierStartUndockedFirst) {
    std::string log;
    int64_t took = 0;
    ASSERT_TRUE(Start(kGame, UndockAtOnce, log, took)) << log;
    int redocked = 0;
    side.Forget();
    ASSERT_TRUE(Start(
        kScene,
        [&](HostSide& h, int64_t now) {
            if (redocked == 0) redocked = h.core.GetPendingRedockRequest();
            UndockAtOnce(h, now);
        },
        log, took))
        << log;
    EXPECT_EQ(redocked, 7);
    EXPECT_EQ(side.taken, 8);
    ExpectInOrder(log, {"[QVR] Requesting redock for Zorvan InstanceID=7\n", "[QVR] Redock acknowledged by C# after",
                        "[QVR] Requesting undock for Zorvan InstanceID=8 ", "[QVR] Undocked InstanceID=8 -> OS window"});
}

// ---- Other stream operations meet a start that waits ----

// A stop that comes while a start waits for the host ends the wait at its next round; the
// start gives up and starts nothing, and the request goes with it unless the host took it,
// in which case the stop redocks the view.
TEST_F(Handshake, AStopDuringTheUndockWaitEndsItAtTheNextRound) {
    for (const bool hostTakes : {false, true}) {
        SCOPED_TRACE(hostTakes ? "the host took the request" : "the host never polled");
        std::thread stopper;
        bool stopWaiting = false;
        int redock = 0;
        std::string log;
        int64_t took = 0;
        const int64_t begin = host.NowMs();
        const bool started = Start(
            kGame,
            [&](HostSide& h, int64_t now) {
                if (hostTakes) h.Take(now);
                if (redock == 0) redock = h.core.GetPendingRedockRequest();
                if (now != begin + 450) return;
                stopper = std::thread([this] { core.StopCapture(); });
                stopWaiting = testwait::Until(10s, [this] { return core.streamTurnsWaiting.load() > 0; });
            },
            log, took);
        stopper.join();
        EXPECT_TRUE(stopWaiting);
        EXPECT_FALSE(started);
        // The wait ends at the round after the stop came; a stop that redocks then sleeps a
        // round of its own on the same clock.
        EXPECT_GE(took, 500) << log;
        EXPECT_LE(took, hostTakes ? 600 : 500) << log;
        EXPECT_NE(log.find("[QVR] Undock of InstanceID=7 given up for another stream request\n"), std::string::npos)
            << log;
        EXPECT_EQ(core.GetPendingUndockRequest(), 0);
        EXPECT_EQ(redock, hostTakes ? 7 : 0);
        EXPECT_FALSE(std::atomic_load(&core.capture)->IsCapturing());
        side.Forget();
    }
}

TEST_F(Handshake, ACaptureStartInOffscreenModeLeavesItFirst) {
    core.StartOffscreenCapture(30, 640, 360);
    ASSERT_TRUE(core.offscreenActive.load());
    std::string log;
    int64_t took = 0;
    ASSERT_TRUE(Start(desktop::Windows().back().id, nullptr, log, took)) << log;
    ExpectInOrder(log, {"[QVR] Offscreen capture stopped\n", "[QVR-MacCapture] SCK capture started for window"});
    EXPECT_FALSE(core.offscreenActive.load());
    const std::string status = core.GetStreamStatusInternal();
    EXPECT_NE(status.find("\"capturing\":true,\"mode\":\"os_capture\""), std::string::npos) << status;
}

}  // namespace
