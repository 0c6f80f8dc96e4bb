// Releasing a core while a stream runs: the capture queue delivers, the encoder's output
// thread delivers, and HTTP members are running, one of them on a worker that the stop of
// the server lets go. None of them may reach a member that is already released (the
// sanitizer builds run this).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "platform/Desktop.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

// A call inside the core (any export, member or delivery passes the gate the same way)
// holds the release back; calls that come after the release began are turned away.
TEST(CoreRelease, WaitsForTheCallsInsideAndTurnsNewOnesAway) {
    auto server = std::make_unique<QivaraServer>();
    QivaraServer* const core = server.get();
    const std::shared_ptr<CallGate> gate = server->gate;
    std::atomic<bool> inside{false}, leave{false}, leaving{false}, released{false}, releasedWithCallInside{false};
    std::thread call([&] {
        CallGate::Pass pass(*gate);
        ASSERT_TRUE(pass);
        inside = true;
        while (!leave) std::this_thread::sleep_for(1ms);
        ++core->captureFrames;  // still a live core
        leaving = true;
    });
    EXPECT_TRUE(testwait::Until(10s, [&] { return inside.load(); }));
    std::thread release([&] {
        server.reset();
        releasedWithCallInside = !leaving;
        released = true;
    });
    // Past the shut gate the release waits for the call; one that did not would be done at
    // once, so the call stays inside a while (well within the release's own bound).
    EXPECT_TRUE(testwait::Until(10s, [&] { return gate->IsShut(); }));
    testwait::Until(300ms, [&] { return released.load(); });
    EXPECT_FALSE(CallGate::Pass(*gate));
    leave = true;
    call.join();
    release.join();
    EXPECT_FALSE(releasedWithCallInside) << "the release did not wait for the call inside";
    EXPECT_TRUE(released);
    EXPECT_FALSE(CallGate::Pass(*gate));
}

TEST(CoreRelease, WhileCaptureEncoderAndHttpWorkersAreBusy) {
    desktop::Reset();
    const int editor = desktop::CreateProcess("Zorvan");
    desktop::SetFrontmostProcess(desktop::CreateProcess("Other"));
    // Activation never comes, so every click holds its HTTP worker for the activation wait.
    desktop::SetActivationDelay(-1ms);
    const cg::WindowID window = MovingWindow(editor);

    auto server = std::make_unique<QivaraServer>();
    testlog::LogRecorder logs;
    const int port = server->Start(0);
    ASSERT_GT(port, 0);
    server->captureFps = 60;
    std::atomic_load(&server->inputInjector)->SetTargetWindow(window);
    ASSERT_TRUE(std::atomic_load(&server->capture)->Start(window, 60, 320, 240, server->CapturedFrameCallback()));
    for (int i = 0; i < 500 && server->nalUnits < 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(server->nalUnits.load(), 5u);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    auto client = [&](const char* method, const char* path, const std::string& body) {
        return std::thread([&, method, path, body] {
            while (!stop) {
                testhttp::Connection c(port);
                testhttp::Response r;
                if (c.Exchange(method, path, r, body)) ++answered;
                else std::this_thread::sleep_for(5ms);
            }
        });
    };
    std::thread clicks = client("POST", "/input", R"({"type":"mousedown","x":10,"y":10,"button":0})");
    std::thread lists = client("GET", "/windows", "");
    std::thread candidates = client("GET", "/signaling/ice", "");
    EXPECT_TRUE(testwait::Until(10s, [&] { return answered >= 5; }));
    std::this_thread::sleep_for(60ms);  // a click is inside its wait now

    const auto begin = std::chrono::steady_clock::now();
    server.reset();
    const auto took = std::chrono::steady_clock::now() - begin;
    std::this_thread::sleep_for(300ms);  // anything let go finishes now, against a released core
    stop = true;
    clicks.join();
    lists.join();
    candidates.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_LT(took, 4s);
    desktop::Reset();
}

}  // namespace
