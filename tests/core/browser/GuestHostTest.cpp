// libQivara is a guest in the host's process: a host that uses libsrtp2 and usrsctp itself
// (another plug-in, a scripting runtime's WebRTC module) keeps them working while and after
// headless Chromium streams from libQivara, whichever of the two set them up first; and
// libQivara keeps streaming, and starts again, whatever the host does with its own.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "tests/rtc/InteropSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Chromium.h"
#include "tests/support/PageServer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The host process (GuestHost.cpp), one command and its answer at a time.
class GuestHost {
public:
    std::string Ask(const std::string& command) {
        std::string line;
        if (!process.writeLine(command) || !process.readLine(line, 60s)) return "no answer to " + command;
        return line;
    }
    int Start() {
        const std::string line = Ask("start");
        return line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
    }
    int Messages() {
        const std::string line = Ask("messages");
        return line.rfind("messages ", 0) == 0 ? std::atoi(line.c_str() + 9) : -1;
    }

private:
    testproc::ChildProcess process{{QVR_GUEST_HOST}};
};

// A page that starts an offscreen stream from the server on `port`: the host's frames are
// decoded, its heartbeats acknowledged over the "input" channel, and it says hello there.
struct Browser {
    explicit Browser(int port) {
        chromium = testbrowser::LaunchChromium(
            page.Url("/?signal=" + std::to_string(port) + "&mode=offscreen&width=320&height=240"));
    }
    // The page's report once it has decoded `frames` and had `acks` acknowledged.
    std::string WaitFor(double frames, double acks) {
        return page.Wait(40s, [&](const std::string& s) {
            return Has(s, "\"error\"") || (JsonNumber(s, "framesDecoded") >= frames && JsonNumber(s, "acks") >= acks);
        });
    }
    testhttp::PageServer page{QVR_STREAM_PAGE};
    std::unique_ptr<testbrowser::Chromium> chromium;
};

// The stream is up: frames decoded, the data channel carrying both ways.
void ExpectStreaming(Browser& browser, GuestHost& host) {
    const std::string stats = browser.WaitFor(20, 3);
    ASSERT_FALSE(Has(stats, "\"error\"")) << stats;
    ASSERT_GE(JsonNumber(stats, "framesDecoded"), 20) << stats;
    ASSERT_GE(JsonNumber(stats, "acks"), 3) << stats;
    EXPECT_TRUE(testwait::Until(10s, [&] { return host.Messages() >= 1; }))
        << "the page's message did not reach the host";
}

TEST(GuestInTheHostsProcess, TheHostsOwnLibrariesSetUpFirstKeepWorkingAfterAStream) {
    REQUIRE_PRIVATE_NETWORK();
    GuestHost host;
    ASSERT_EQ(host.Ask("srtp-init"), "srtp-init 0");
    ASSERT_EQ(host.Ask("srtp-session"), "srtp-session 0");
    ASSERT_EQ(host.Ask("sctp-up"), "sctp-up ok");
    ASSERT_EQ(host.Ask("load"), "load ok");
    const int port = host.Start();
    ASSERT_GT(port, 0);
    {
        Browser browser(port);
        ExpectStreaming(browser, host);
        EXPECT_EQ(host.Ask("sctp-ping"), "sctp-ping ok foreign 0") << "while streaming";
    }
    ASSERT_EQ(host.Ask("stop"), "stopped");
    // libQivara has let go of everything: the host's libraries are as the host left them.
    EXPECT_EQ(host.Ask("srtp-protect"), "srtp-protect 0");
    EXPECT_EQ(host.Ask("srtp-session"), "srtp-session 0");
    EXPECT_EQ(host.Ask("srtp-protect"), "srtp-protect 0");
    EXPECT_EQ(host.Ask("sctp-ping"), "sctp-ping ok foreign 0");
}

TEST(GuestInTheHostsProcess, AStreamGoesOnAndStartsAgainWhateverTheHostDoesWithItsOwn) {
    REQUIRE_PRIVATE_NETWORK();
    GuestHost host;
    ASSERT_EQ(host.Ask("load"), "load ok");
    int port = host.Start();
    ASSERT_GT(port, 0);
    {
        Browser browser(port);
        ExpectStreaming(browser, host);
        const std::string before = browser.WaitFor(0, 0);
        // libsrtp2 is up already (libQivara's): srtp_init says so, and a careful host goes on.
        EXPECT_EQ(host.Ask("srtp-init"), "srtp-init " + std::to_string(srtp_err_status_bad_param));
        EXPECT_EQ(host.Ask("srtp-session"), "srtp-session 0");
        EXPECT_EQ(host.Ask("sctp-up"), "sctp-up ok");
        EXPECT_EQ(host.Ask("srtp-shutdown"), "srtp-shutdown 0");
        // The stream goes on: more frames, and more acknowledgements on the data channel.
        const std::string after =
            browser.WaitFor(JsonNumber(before, "framesDecoded") + 30, JsonNumber(before, "acks") + 5);
        EXPECT_FALSE(Has(after, "\"error\"")) << after;
        EXPECT_GE(JsonNumber(after, "framesDecoded"), JsonNumber(before, "framesDecoded") + 30) << after;
        EXPECT_GE(JsonNumber(after, "acks"), JsonNumber(before, "acks") + 5) << after;
        EXPECT_EQ(host.Ask("sctp-ping"), "sctp-ping ok foreign 0");
    }
    ASSERT_EQ(host.Ask("stop"), "stopped");
    port = host.Start();
    ASSERT_GT(port, 0);
    {
        Browser browser(port);
        ExpectStreaming(browser, host);
    }
    ASSERT_EQ(host.Ask("stop"), "stopped");
    EXPECT_EQ(host.Ask("sctp-ping"), "sctp-ping ok foreign 0");
}

}  // namespace
