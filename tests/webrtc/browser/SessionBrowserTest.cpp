// A browser streams from the session through the real signaling routes: offer, answer
// and candidates as JSON, VP8 or H.264 video, Opus audio from a tone, messages both ways
// on "input", and a reload that starts over with a fresh offer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signaling/HttpSignaling.h"
#include "tests/rtc/InteropSupport.h"
#include "tests/support/Chromium.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PageServer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"
#include "tests/webrtc/CorePump.h"
#include "webrtc/WebRtcSession.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using rtctest::JsonStringValue;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The session behind the real signaling routes, as the core wires them.
struct Host {
    Host() {
        HttpSignalingCallbacks callbacks;
        callbacks.handleOffer = [this](const std::string& body) {
            ++offers;
            return session.HandleOffer(body);
        };
        callbacks.handleAnswer = [this](const std::string& body) { return session.HandleAnswer(body); };
        callbacks.addIceCandidate = [this](const std::string& body) { return session.AddIceCandidate(body); };
        callbacks.getIceCandidates = [this] { return session.GetPendingIceCandidates(); };
        session.SetInputCallback([this](const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                inputs.push_back(text);
            }
            if (onInput) onInput(text);
        });
        port = signaling.Start(0, callbacks);
    }
    ~Host() {
        signaling.Stop();
        session.Close();
    }
    std::vector<std::string> Inputs() {
        std::lock_guard<std::mutex> lock(mutex);
        return inputs;
    }

    WebRtcSession session;
    HttpSignaling signaling;
    std::function<void(const std::string&)> onInput;  // set before the page connects
    int port = 0;
    std::atomic<int> offers{0};
    std::mutex mutex;
    std::vector<std::string> inputs;
};

// The page's own server, the media pump and Chromium opened on the page, for one host.
struct BrowserRun {
    BrowserRun(Host& host, bool vp8, const std::string& query = "") : pump(host.session, PumpOptions(vp8)) {
        host.session.videoCodec = vp8 ? 1 : 0;
        chromium = testbrowser::LaunchChromium("http://127.0.0.1:" + std::to_string(page.port) +
                                               "/?signal=" + std::to_string(host.port) + query);
    }
    // The editor's side: moving frames and a 440 Hz tone, fed as the core feeds them.
    static sessiontest::CorePump::Options PumpOptions(bool vp8) {
        sessiontest::CorePump::Options options;
        options.vp8 = vp8;
        options.width = kWidth;
        options.height = kHeight;
        options.tone = true;
        return options;
    }

    testhttp::PageServer page{QVR_SESSION_PAGE};
    sessiontest::CorePump pump;
    std::unique_ptr<testbrowser::Chromium> chromium;
};

bool Has(const std::string& stats, const std::string& text) { return stats.find(text) != std::string::npos; }

// The numbers of the log lines that begin with `prefix` followed by a number.
std::vector<long> LoggedNumbers(const std::string& log, const std::string& prefix) {
    std::vector<long> numbers;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
        numbers.push_back(std::strtol(log.c_str() + at + prefix.size(), nullptr, 10));
    return numbers;
}

TEST(SessionInBrowser, Vp8VideoOpusAudioInputBothWaysAndReload) {
    REQUIRE_PRIVATE_NETWORK();
    Host host;
    ASSERT_GT(host.port, 0);
    BrowserRun browser(host, true, "&reload=1");
    auto& page = browser.page;

    // Round one: video, audible sound and the page's message; then the host answers.
    std::string stats = page.Wait(testbrowser::kLaunchWait, [](const std::string& s) {
        return JsonNumber(s, "framesDecoded") > 20 && JsonNumber(s, "audioEnergy") > 0 && Has(s, "\"channelOpen\":true");
    });
    SCOPED_TRACE(stats);
    ASSERT_EQ(JsonNumber(stats, "round"), 1);
    EXPECT_EQ(JsonStringValue(stats, "codec"), "video/VP8");
    EXPECT_EQ(JsonNumber(stats, "width"), kWidth);
    EXPECT_EQ(JsonNumber(stats, "height"), kHeight);
    EXPECT_GT(JsonNumber(stats, "audioEnergy"), 0);
    EXPECT_EQ(JsonNumber(stats, "candidateErrors"), 0);
    for (int i = 0; i < 100 && host.Inputs().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(host.Inputs().empty());
    EXPECT_EQ(host.Inputs().front(), "hello from the page 1");

    // An access unit of the other codec is dropped until the next offer.
    const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    testlog::LogRecorder logs;
    host.session.SendH264NalUnit(au, sizeof(au), 1, true);
    EXPECT_TRUE(Has(logs.Take(), "[QVR-RTP] H264 Skip: the current offer carries VP8"));

    EXPECT_TRUE(host.session.SendDataChannelMessage("hello from the host"));

    // The page reloads only once the host's message has reached it; round two then shows
    // that a fresh offer replaced the old connection.
    const std::string second = page.Wait(testbrowser::kLaunchWait, [](const std::string& s) {
        return JsonNumber(s, "round") == 2 && JsonNumber(s, "framesDecoded") > 10 && Has(s, "\"channelOpen\":true");
    });
    SCOPED_TRACE(second);
    EXPECT_EQ(JsonNumber(second, "round"), 2);
    EXPECT_GT(JsonNumber(second, "framesDecoded"), 10);
    EXPECT_EQ(host.offers.load(), 2);
    const auto saidHello = [&] {
        const auto inputs = host.Inputs();
        return std::find(inputs.begin(), inputs.end(), "hello from the page 2") != inputs.end();
    };
    for (int i = 0; i < 100 && !saidHello(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(saidHello());
    EXPECT_EQ(host.Inputs().back(), "hello from the page 2");
    EXPECT_TRUE(host.session.IsActive());
}

TEST(SessionInBrowser, H264VideoDecodedAtTheSentSize) {
    REQUIRE_PRIVATE_NETWORK();
    Host host;
    ASSERT_GT(host.port, 0);
    BrowserRun browser(host, false);
    auto& page = browser.page;
    testlog::LogRecorder logs;
    // Past the 200th send attempt: the first attempts may all be frames encoded before the
    // first key frame, which are not sent, and attempts are numbered with them.
    const std::string stats = page.Wait(testbrowser::kLaunchWait, [](const std::string& s) {
        return JsonNumber(s, "framesDecoded") > 220 && JsonNumber(s, "audioEnergy") > 0;
    });
    const std::string log = logs.Take();
    SCOPED_TRACE(stats);
    // Sent lines for the first five attempts and every 200th only.
    const auto sent = LoggedNumbers(log, "[QVR-RTP] Sent NAL #");
    EXPECT_FALSE(sent.empty());
    for (long n : sent) EXPECT_TRUE(n <= 5 || n % 200 == 0) << n;
    EXPECT_EQ(JsonStringValue(stats, "codec"), "video/H264");
    EXPECT_GT(JsonNumber(stats, "framesDecoded"), 220);
    EXPECT_EQ(JsonNumber(stats, "width"), kWidth);
    EXPECT_EQ(JsonNumber(stats, "height"), kHeight);
    EXPECT_GT(JsonNumber(stats, "audioEnergy"), 0);
}

// The browser's message handler answers on the channel (as the heartbeat answer does)
// while the host closes the session: Close holds the signaling lock while it closes the
// channel, and the handler waits for that lock. Close must not wait for the handler.
TEST(SessionInBrowser, AnswerFromAHandlerWhileClosingDoesNotDeadlock) {
    REQUIRE_PRIVATE_NETWORK();
    Host host;
    ASSERT_GT(host.port, 0);
    std::atomic<bool> entered{false}, closing{false}, answered{false};
    std::atomic<bool> answerResult{true};
    host.onInput = [&](const std::string&) {
        if (entered.exchange(true)) return;
        // Close turns the session inactive first, holding the lock that the answer takes.
        testwait::Until(10s, [&] { return closing && !host.session.IsActive(); });
        answerResult = host.session.SendDataChannelMessage("{\"type\":\"heartbeat_ack\"}");
        answered = true;
    };
    BrowserRun browser(host, false);
    testwait::Until(testbrowser::kLaunchWait, [&] { return entered && host.session.IsActive(); });
    ASSERT_TRUE(entered) << browser.page.Wait(0ms, [](const std::string&) { return true; });
    ASSERT_TRUE(host.session.IsActive());

    closing = true;
    const auto begin = std::chrono::steady_clock::now();
    host.session.Close();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 1s);
    testwait::Until(20s, [&] { return answered.load(); });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(answerResult);  // the channel was gone by then
}

}  // namespace
