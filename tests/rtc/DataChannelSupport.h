#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"

namespace rtctest {

// What one channel's handlers saw; shared with them, since close() does not wait for
// a running handler.
struct ChannelEvents {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<rtc::message_variant> messages;
    std::vector<std::string> labels;  // of channels the peer opened
    int opened = 0;
    int closed = 0;

    static void Attach(const std::shared_ptr<ChannelEvents>& events, rtc::DataChannel& channel);
    template <typename Pred>
    bool wait(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }
};

// Our side of the data-channel interop tests: the channel "input", and the channels the
// peer opens recorded with no reference kept to them.
struct DataOffer {
    rtc::PeerConnection pc;
    std::shared_ptr<rtc::DataChannel> input;
    std::shared_ptr<ChannelEvents> inputEvents = std::make_shared<ChannelEvents>();
    std::shared_ptr<ChannelEvents> peerEvents = std::make_shared<ChannelEvents>();

    DataOffer();
    ~DataOffer() { pc.close(); }
    std::vector<rtc::Candidate> localCandidates();

private:
    std::mutex mMutex;
    std::vector<rtc::Candidate> mCandidates;
};

// The messages that each test sends on "input"; `large` is the size of the largest.
std::vector<rtc::message_variant> InputMessages(size_t large);
// What the answering peers send on the channel they open: "one", the bytes "two", an
// empty text, empty bytes and 200 KiB of bytes i % 251.
std::vector<rtc::message_variant> PeerMessages();
std::string Describe(const rtc::message_variant& message);
// Waits, bounded, until the channel has seen as many messages as expected, and checks
// that they are those, in order (a test failure otherwise).
void ExpectMessages(ChannelEvents& events, const std::vector<rtc::message_variant>& expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace rtctest
