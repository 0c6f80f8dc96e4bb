// A host that quits while a browser is connected, frames are being pushed and HTTP requests
// come in: the process must end cleanly, with no member of the core reached after its
// release (the sanitizer builds run this; their reports make the host's exit status fail).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/Description.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

TEST(HostExit, WhileABrowserIsConnectedAndFramesArePushed) {
    REQUIRE_PRIVATE_NETWORK();
    testproc::ChildProcess host({QVR_EXIT_HOST});
    std::string line;
    ASSERT_TRUE(host.readLine(line, 30s));
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    const int port = std::stoi(line.substr(5));
    ASSERT_GT(port, 0);

    // The browser's side: offer, answer, and the session connects with video and the channel.
    testhttp::Connection signaling(port);
    testhttp::Response offer;
    ASSERT_TRUE(signaling.Exchange("POST", "/signaling/offer", offer, "{}"));
    const std::string sdp = rtctest::JsonStringValue(offer.body, "sdp");
    ASSERT_FALSE(sdp.empty()) << offer.body;
    rtctest::AnsweringPeer browser(rtctest::AnsweringPeer::Options{});
    const std::string answerSdp = browser.answer(rtc::Description(sdp, rtc::Description::Type::Offer));
    testhttp::Response answered;
    ASSERT_TRUE(signaling.Exchange("POST", "/signaling/answer", answered,
                                   "{\"type\":\"answer\",\"sdp\":" + rtctest::JsonString(answerSdp) + "}"));
    ASSERT_EQ(answered.body, "{\"status\":\"ok\"}");
    for (int i = 0; i < 300 && (browser.receivedRtp().size() < 10 || !browser.sctpConnected()); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(browser.receivedRtp().size(), 10u) << "no video arrived";
    ASSERT_TRUE(browser.sctpConnected());

    // Requests keep coming while the host quits, several at a time on kept-alive connections,
    // so that some member is always running.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (const char* path : {"/windows", "/signaling/ice", "/windows", "/signaling/ice", "/health", "/windows"})
        clients.emplace_back([&, path] {
            while (!stop) {
                testhttp::Connection c(port);
                testhttp::Response r;
                while (!stop && c.Exchange("GET", path, r)) ++served;
                std::this_thread::sleep_for(2ms);
            }
        });
    EXPECT_TRUE(testwait::Until(10s, [&] { return served >= 60; })) << "the requests are not under way";
    ASSERT_TRUE(host.writeLine("exit"));
    const int status = host.wait(30s);
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(status, 0);
}

}  // namespace
