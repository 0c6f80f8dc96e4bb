// A page of another site, opened in headless Chromium, tries what any web page can: simple
// POSTs whose body is a request of its own, and image and script GETs. None of it may
// reach a member. The same page served from loopback is the control: there each POST runs
// with its body as sent, and the GETs run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "signaling/HttpSignaling.h"
#include "tests/signaling/SignalingTestSupport.h"
#include "tests/support/Chromium.h"
#include "tests/support/PageServer.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;

// Opens the page at `pageHost` in Chromium, with evil.test resolving to loopback, and
// returns the calls that reached the members once they have settled.
std::vector<std::pair<std::string, std::string>> CallsFromPage(const std::string& pageHost) {
    auto rec = std::make_shared<CallRecorder>();
    HttpSignaling signaling;
    const int port = signaling.Start(0, RecordingCallbacks(rec));
    EXPECT_GT(port, 0);
    testhttp::PageServer page(QVR_HOSTILE_PAGE);
    {
        auto chromium = testbrowser::LaunchChromium(
            "http://" + pageHost + ":" + std::to_string(page.port) + "/?signal=" + std::to_string(port),
            {"--host-resolver-rules=MAP evil.test 127.0.0.1"});
        EXPECT_EQ(page.Wait(testbrowser::kLaunchWait, [](const std::string&) { return true; }), "sent") << pageHost;
        // Whatever a request that got past the rule would run, it runs within moments.
        size_t seen = rec->Calls().size();
        for (int quiet = 0; quiet < 5;) {
            std::this_thread::sleep_for(100ms);
            const size_t now = rec->Calls().size();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }
    return rec->Calls();
}

TEST(HostilePage, ReachesNoMemberFromAnotherSite) {
    REQUIRE_PRIVATE_NETWORK();
    const auto calls = CallsFromPage("evil.test");
    for (const auto& call : calls) ADD_FAILURE() << call.first << " ran with " << call.second.substr(0, 60);
}

TEST(HostilePage, FromLoopbackTheSameRequestsRunAsSent) {
    REQUIRE_PRIVATE_NETWORK();
    const auto calls = CallsFromPage("127.0.0.1");
    std::vector<std::string> others;
    int inputs = 0;
    for (const auto& call : calls) {
        if (call.first != "handleInput") {
            others.push_back(call.first);
            continue;
        }
        ++inputs;
        EXPECT_EQ(call.second.rfind("POST /input HTTP/1.1\r\n", 0), 0u) << call.second.substr(0, 60);
        EXPECT_NE(call.second.find("\r\n\r\n{\"type\":\"smuggled\""), std::string::npos);
    }
    EXPECT_EQ(inputs, 20);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"getIceCandidates", "getStatus", "listWindows"}));
}

}  // namespace
