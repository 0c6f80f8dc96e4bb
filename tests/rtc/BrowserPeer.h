#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/PeerConnection.h"
#include "tests/rtc/InteropSupport.h"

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
        std::unique_lock lock(mMutex);
        mCondition.wait_for(lock, timeout, [&] { return !mStats.empty() && pred(mStats); });
        return mStats;
    }

private:
    rtc::PeerConnection& mPc;
    CandidateList mCandidates;
    std::string mPage;
    httplib::Server mServer;
    int mPort = 0;
    std::thread mThread;
    std::string mProfile;
    std::unique_ptr<ChildProcess> mChromium;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::string mStats;    // guarded by mMutex
    std::string mCommand;  // guarded by mMutex
};

}  // namespace rtctest
