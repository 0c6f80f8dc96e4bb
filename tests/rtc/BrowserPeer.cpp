/*
 * Serves the signalling routes through which a browser page answers the test's PeerConnection. The
 * constructor starts an HTTP server for the page file, installing these routes through addRoutes,
 * and then launches Chromium at the server's root. GET /offer and GET /candidates read the
 * connection's local description and the candidate callback. POST /answer and POST /candidate pass
 * the browser's SDP and candidates into the connection. GET /command returns, under the mutex, the
 * text last given to command(). The destructor removes the browser before the server.
 */
#include "tests/rtc/BrowserPeer.h"

#include <gtest/gtest.h>


#include "tests/rtc/InteropSupport.h"
#include "tests/support/Chromium.h"

namespace rtctest {

BrowserPeer::BrowserPeer(rtc::PeerConnection& pc, CandidateList candidates, const std::string& page)
    : mPc(pc), mCandidates(std::move(candidates)) {
    // The server and its routes exist before Chromium is launched, so the page's first request
    // already finds its handlers.
    mServer = std::make_unique<testhttp::PageServer>(std::string(QVR_RTC_TEST_DIR "/pages/") + page,
                                                     [this](httplib::Server& server) { addRoutes(server); });
    mChromium = testbrowser::LaunchChromium(mServer->Url("/"));
}

void BrowserPeer::addRoutes(httplib::Server& server) {
    server.Get("/offer", [this](const httplib::Request&, httplib::Response& res) {
        // Read when the page asks for it, so the test must have set its local description before
        // building this peer, as the tests do.
        auto offer = mPc.localDescription();
        res.set_content("{\"type\":\"offer\",\"sdp\":" + JsonString(std::string(*offer)) + "}", "application/json");
    });
    server.Post("/answer", [this](const httplib::Request& req, httplib::Response& res) {
        try {
            mPc.setRemoteDescription(rtc::Description(JsonStringValue(req.body, "sdp"), rtc::Description::Type::Answer));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "answer refused: " << e.what();
        }
        res.set_content("{}", "application/json");
    });
    server.Post("/candidate", [this](const httplib::Request& req, httplib::Response& res) {
        // A candidate the connection rejects with rtc::Error is dropped; the page gets {} either
        // way.
        try {
            mPc.addRemoteCandidate(
                rtc::Candidate(JsonStringValue(req.body, "candidate"), JsonStringValue(req.body, "sdpMid")));
        } catch (const rtc::Error&) {
        }
        res.set_content("{}", "application/json");
    });
    server.Get("/candidates", [this](const httplib::Request&, httplib::Response& res) {
        std::string list = "[";
        // The callback is called on every request, so candidates gathered since the last poll are
        // included.
        for (const auto& c : mCandidates()) {
            // Anything past the opening "[" means an entry is already there: the first entry gets
            // no comma, and each later one is preceded by one.
            if (list.size() > 1) list += ",";
            list += "{\"candidate\":" + JsonString(c.candidate()) + ",\"sdpMid\":" + JsonString(c.mid()) + "}";
        }
        res.set_content(list + "]", "application/json");
    });
    server.Get("/command", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mMutex);
        res.set_content(mCommand, "text/plain");
    });
}

BrowserPeer::~BrowserPeer() {
    // The browser first, so that no request reaches a server that is going away.
    mChromium.reset();
    mServer.reset();
}

void BrowserPeer::command(const std::string& text) {
    std::lock_guard lock(mMutex);
    mCommand = text;
}

}  // namespace rtctest
