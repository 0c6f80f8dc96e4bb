#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "tests/rtc/InteropSupport.h"
#include "tests/rtc/Netns.h"

namespace {

using namespace std::chrono_literals;
using rtctest::JsonNumber;
using State = rtc::PeerConnection::State;

// Counts the generic NACKs (RTCP PT 205, FMT 1; RFC 4585 section 6.2.1) that reach
// the end of the video chain, past the NACK responder.
struct NackCounter : rtc::MediaHandler {
    std::atomic<int> nacks{0};
    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& m : messages) {
            // A compound packet: walk its parts.
            size_t at = 0;
            while (at + 4 <= m->size()) {
                int fmt = std::to_integer<int>((*m)[at]) & 0x1f;
                int type = std::to_integer<int>((*m)[at + 1]);
                size_t words = (std::to_integer<size_t>((*m)[at + 2]) << 8) | std::to_integer<size_t>((*m)[at + 3]);
                if (type == 205 && fmt == 1) ++nacks;
                at += 4 * (words + 1);
            }
        }
    }
};

// The browser side: a page served by the test's own HTTP server that answers, trickles
// and reports its statistics back.
class Browser {
public:
    explicit Browser(rtctest::MediaSender& sender) : mSender(sender) {
        std::ifstream page(QVR_RTC_TEST_DIR "/pages/answerer.html");
        std::stringstream text;
        text << page.rdbuf();
        mPage = text.str();
        mServer.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(mPage, "text/html");
        });
        mServer.Get("/offer", [this](const httplib::Request&, httplib::Response& res) {
            auto offer = mSender.pc.localDescription();
            res.set_content("{\"type\":\"offer\",\"sdp\":" + rtctest::JsonString(std::string(*offer)) + "}",
                            "application/json");
        });
        mServer.Post("/answer", [this](const httplib::Request& req, httplib::Response& res) {
            try {
                mSender.pc.setRemoteDescription(
                    rtc::Description(rtctest::JsonStringValue(req.body, "sdp"), rtc::Description::Type::Answer));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "answer refused: " << e.what();
            }
            res.set_content("{}", "application/json");
        });
        mServer.Post("/candidate", [this](const httplib::Request& req, httplib::Response& res) {
            try {
                mSender.pc.addRemoteCandidate(rtc::Candidate(rtctest::JsonStringValue(req.body, "candidate"),
                                                             rtctest::JsonStringValue(req.body, "sdpMid")));
            } catch (const rtc::Error&) {
            }
            res.set_content("{}", "application/json");
        });
        mServer.Get("/candidates", [this](const httplib::Request&, httplib::Response& res) {
            std::string list = "[";
            for (const auto& c : mSender.localCandidates()) {
                if (list.size() > 1) list += ",";
                list += "{\"candidate\":" + rtctest::JsonString(c.candidate()) +
                        ",\"sdpMid\":" + rtctest::JsonString(c.mid()) + "}";
            }
            res.set_content(list + "]", "application/json");
        });
        mServer.Post("/stats", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mMutex);
                mStats = req.body;
            }
            mCondition.notify_all();
            res.set_content("{}", "application/json");
        });
        mPort = mServer.bind_to_any_port("127.0.0.1");
        mThread = std::thread([this] { mServer.listen_after_bind(); });

        char dir[] = "/tmp/rtc-chromium-XXXXXX";
        mProfile = mkdtemp(dir);
        mChromium = std::make_unique<rtctest::ChildProcess>(std::vector<std::string>{
            "/usr/lib/chromium/chromium", "--headless", "--no-sandbox", "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
            "--user-data-dir=" + mProfile, "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--remote-debugging-port=0", "http://127.0.0.1:" + std::to_string(mPort) + "/"});
    }

    ~Browser() {
        mChromium.reset();
        mServer.stop();
        if (mThread.joinable()) mThread.join();
        if (!mProfile.empty()) std::system(("rm -rf '" + mProfile + "'").c_str());
    }

    // Waits, bounded, until the latest statistics satisfy the predicate; returns them.
    template <typename Pred>
    std::string waitStats(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lock(mMutex);
        mCondition.wait_for(lock, timeout, [&] { return !mStats.empty() && pred(mStats); });
        return mStats;
    }

private:
    rtctest::MediaSender& mSender;
    std::string mPage;
    httplib::Server mServer;
    int mPort = 0;
    std::thread mThread;
    std::string mProfile;
    std::unique_ptr<rtctest::ChildProcess> mChromium;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::string mStats;
};

void dropIncomingUdp(int percent) {
    // netem is not available: nftables drops on the input hook, so senders see no errors.
    std::string rules = "nft add table inet lossy && nft add chain inet lossy inp "
                        "'{ type filter hook input priority 0; }' && nft add rule inet lossy inp "
                        "udp dport != 53 numgen random mod 100 '<' " +
                        std::to_string(percent) + " drop";
    ASSERT_EQ(std::system(rules.c_str()), 0);
}

void restoreNetwork() { std::system("nft delete table inet lossy 2>/dev/null"); }

class ChromiumInterop : public testing::Test {
protected:
    void TearDown() override { restoreNetwork(); }
};

// Chromium answers our offer: H.264 decoded at the sent size, audio received, and our
// sender reports understood (remote-outbound-rtp entries).
TEST_F(ChromiumInterop, DecodesVideoReceivesAudioAndReadsSenderReports) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::MediaSender sender;
    sender.pc.setLocalDescription(rtc::Description::Type::Offer);
    Browser browser(sender);
    ASSERT_TRUE(sender.waitState(State::Connected, 20s)) << "state " << sender.pc.state();
    sender.start();
    std::string stats = browser.waitStats(15s, [](const std::string& s) {
        return JsonNumber(s, "videoFramesDecoded") > 60 && JsonNumber(s, "audioSamples") > 48000 &&
               JsonNumber(s, "remoteOutbound") >= 2;
    });
    sender.stop();
    SCOPED_TRACE(stats);
    EXPECT_EQ(rtctest::JsonStringValue(stats, "codec"), "video/H264");
    EXPECT_GT(JsonNumber(stats, "videoFramesDecoded"), 60);
    EXPECT_EQ(JsonNumber(stats, "videoWidth"), rtctest::MediaSender::kWidth);
    EXPECT_EQ(JsonNumber(stats, "videoHeight"), rtctest::MediaSender::kHeight);
    EXPECT_GT(JsonNumber(stats, "audioSamples"), 48000);
    EXPECT_GE(JsonNumber(stats, "remoteOutbound"), 2);
    std::printf("chromium: %s\n", stats.c_str());
}

// With 5% of UDP dropped in both directions, the browser asks for retransmissions, our
// responder answers from its buffer and decoding goes on.
TEST_F(ChromiumInterop, RecoversFromPacketLossWithNacks) {
    REQUIRE_PRIVATE_NETWORK();
    rtctest::MediaSender sender;
    auto counter = std::make_shared<NackCounter>();
    sender.video->getMediaHandler()->addToChain(counter);
    sender.pc.setLocalDescription(rtc::Description::Type::Offer);
    dropIncomingUdp(5);
    Browser browser(sender);
    ASSERT_TRUE(sender.waitState(State::Connected, 30s)) << "state " << sender.pc.state();
    sender.start();
    std::string early = browser.waitStats(20s, [](const std::string& s) {
        return JsonNumber(s, "videoFramesDecoded") > 30;
    });
    std::string stats = browser.waitStats(20s, [&](const std::string& s) {
        return JsonNumber(s, "videoNacks") > 0 &&
               JsonNumber(s, "videoFramesDecoded") > JsonNumber(early, "videoFramesDecoded") + 90;
    });
    sender.stop();
    SCOPED_TRACE(stats);
    double received = JsonNumber(stats, "videoPacketsReceived");
    double lost = JsonNumber(stats, "videoPacketsLost");
    EXPECT_GT(JsonNumber(stats, "videoNacks"), 0);
    EXPECT_GT(counter->nacks, 0) << "no NACK reached our chain";
    EXPECT_GT(JsonNumber(stats, "videoFramesDecoded"), JsonNumber(early, "videoFramesDecoded") + 90);
    // Without retransmission about 5% would stay lost; resent packets count as received.
    EXPECT_GT(received, 200);
    EXPECT_LT(lost, 0.025 * (received + lost));
    std::printf("chromium with loss: %s (NACKs seen by us: %d)\n", stats.c_str(), counter->nacks.load());
}

}  // namespace
