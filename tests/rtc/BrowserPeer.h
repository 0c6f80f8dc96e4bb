#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/PeerConnection.h"
#include "tests/support/Chromium.h"
#include "tests/support/PageServer.h"

namespace rtctest {

// Headless Chromium as the answering peer: a page of pages/ served by the test's own
// HTTP server fetches our offer, posts its answer, trickles candidates both ways, polls
// the command the test last set and posts reports back.
class BrowserPeer {
public:
    using CandidateList = std::function<std::vector<rtc::Candidate>()>;

    BrowserPeer(rtc::PeerConnection& pc, CandidateList candidates, const std::string& page = "answerer.html");
    ~BrowserPeer();

    // What GET /command answers from now on.
    void command(const std::string& text);

    // Waits, bounded, until the latest report satisfies the predicate; returns it.
    template <typename Pred>
    std::string waitStats(std::chrono::milliseconds timeout, Pred pred) {
        return mServer->Wait(timeout, pred);
    }

private:
    void addRoutes(httplib::Server& server);

    rtc::PeerConnection& mPc;
    CandidateList mCandidates;
    std::mutex mMutex;
    std::string mCommand;  // guarded by mMutex
    std::unique_ptr<testhttp::PageServer> mServer;
    std::unique_ptr<testbrowser::Chromium> mChromium;
};

}  // namespace rtctest
