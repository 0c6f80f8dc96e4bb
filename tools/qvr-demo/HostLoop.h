#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/DockAnswers.h"
#include "tools/host/QivaraLibrary.h"
#include "tools/qvr-demo/EditorDesktop.h"
#include "tools/qvr-demo/EditorViews.h"
#include "tools/qvr-demo/ViewInput.h"

namespace demo {

// The editor's main thread as libQivara sees it: every 10 ms it answers undock and redock
// requests, takes offscreen, composite and resize requests, drains the page's messages,
// watches the heartbeat and follows the events posted to its windows; while an offscreen
// stream runs it renders the requested views at the requested size and rate and pushes
// each frame, stamped with the time code.
class HostLoop {
public:
    HostLoop(const qvrhost::QivaraApi& qvr, EditorViews& views, EditorDesktop& desktop);
    ~HostLoop() { Stop(); }
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    void Start();
    void Stop();  // joins the thread

private:
    using Clock = std::chrono::steady_clock;

    struct Offscreen {
        bool on = false;
        bool paused = false;  // the page stopped sending heartbeats
        std::string name;     // what the log calls it
        std::vector<Pane> panes;
        int fps = 30, width = 0, height = 0;
        Clock::time_point next;
        std::vector<uint8_t> frame;
        // Figures since the last report.
        int pushed = 0, failed = 0;
        Clock::duration render{}, push{};
    };

    void Run();
    void TakeStreamRequests();
    void Begin(const std::string& name, std::vector<Pane> panes, int fps, int width, int height);
    void RenderAndPush();
    void DrainMessages();
    void ApplyMessage(const std::string& message);
    void WatchHeartbeat();
    void FollowPostedEvents();
    void Report(Clock::time_point now);

    const qvrhost::QivaraApi& qvr;
    EditorViews& views;
    EditorDesktop& desktop;
    qvrhost::DockAnswers dock;
    std::atomic<bool> stop{false};
    // Owned by the loop's thread.
    Offscreen offscreen;
    uint64_t eventsSeen = 0;
    std::string keyFocus = "Console";
    Clock::time_point lastReport;
    std::thread thread;
};

}  // namespace demo
