#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Desktop.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/host/QivaraLibrary.h"

// The editor's side of the undock and redock hand-shakes through the exports, on a thread
// of its own that polls every 10 ms, as the editor polls once per frame. An undocked view
// becomes a window of the host's process; a redock closes it.
class PollingHost {
public:
    struct Behaviour {
        bool takesUndock = true;
        bool takesRedock = true;
    };

    PollingHost(const fakehost::QivaraApi& api, int32_t hostPid, Behaviour behaviour)
        : qvr(api), pid(hostPid), does(behaviour), thread([this] { Run(); }) {}
    ~PollingHost() {
        stop = true;
        thread.join();
    }
    PollingHost(const PollingHost&) = delete;
    PollingHost& operator=(const PollingHost&) = delete;

    int UndockTaken() const { return undockTaken; }
    cg::WindowID Undocked() const { return undocked; }
    int RedockTaken() const { return redockTaken; }

private:
    void Run() {
        while (!stop) {
            if (does.takesUndock) {
                if (const int instance = qvr.GetPendingUndockRequest()) {
                    const cg::WindowID window = PictureWindow(pid, "Undocked view", 300, 200, 640, 480);
                    undocked = window;
                    undockTaken = instance;
                    qvr.CompleteUndock(instance, static_cast<int>(window));
                }
            }
            if (does.takesRedock) {
                if (const int instance = qvr.GetPendingRedockRequest()) {
                    redockTaken = instance;
                    desktop::CloseWindow(undocked.exchange(0));
                    qvr.CompleteRedock(instance);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const fakehost::QivaraApi& qvr;
    const int32_t pid;
    const Behaviour does;
    std::atomic<bool> stop{false};
    std::atomic<int> undockTaken{0};
    std::atomic<cg::WindowID> undocked{0};
    std::atomic<int> redockTaken{0};
    std::thread thread;  // last: starts once the fields above exist
};
