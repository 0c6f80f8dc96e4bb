#include "tests/rtc/BrowserPeer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace rtctest {

BrowserPeer::BrowserPeer(rtc::PeerConnection& pc, CandidateList candidates, const std::string& page)
    : mPc(pc), mCandidates(std::move(candidates)) {
    std::ifstream file(std::string(QVR_RTC_TEST_DIR "/pages/") + page);
    std::stringstream text;
    text << file.rdbuf();
    mPage = text.str();
    mServer.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(mPage, "text/html"); });
    mServer.Get("/offer", [this](const httplib::Request&, httplib::Response& res) {
        auto offer = mPc.localDescription();
        res.set_content("{\"type\":\"offer\",\"sdp\":" + JsonString(std::string(*offer)) + "}", "application/json");
    });
    mServer.Post("/answer", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            mPc.setRemoteDescription(rtc::Description(JsonStringValue(req.body, "sdp"), rtc::Description::Type::Answer));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "answer refused: " << e.what();
        }
        res.set_content("{}", "application/json");
    });
    mServer.Post("/candidate", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            mPc.addRemoteCandidate(
                rtc::Candidate(JsonStringValue(req.body, "candidate"), JsonStringValue(req.body, "sdpMid")));
        } catch (const rtc::Error&) {
        }
        res.set_content("{}", "application/json");
    });
    mServer.Get("/candidates", [this](const httplib::Request&, httplib::Response& res) {
        std::string list = "[";
        for (const auto& c : mCandidates()) {
            if (list.size() > 1) list += ",";
            list += "{\"candidate\":" + JsonString(c.candidate()) + ",\"sdpMid\":" + JsonString(c.mid()) + "}";
        }
        res.set_content(list + "]", "application/json");
    });
    mServer.Get("/command", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mMutex);
        res.set_content(mCommand, "text/plain");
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
    mChromium = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/lib/chromium/chromium", "--headless", "--no-sandbox", "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
        "--user-data-dir=" + mProfile, "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--remote-debugging-port=0", "http://127.0.0.1:" + std::to_string(mPort) + "/"});
}

BrowserPeer::~BrowserPeer() {
    mChromium.reset();
    mServer.stop();
    if (mThread.joinable()) mThread.join();
    if (!mProfile.empty()) std::system(("rm -rf '" + mProfile + "'").c_str());
}

void BrowserPeer::command(const std::string& text) {
    std::lock_guard lock(mMutex);
    mCommand = text;
}

}  // namespace rtctest
