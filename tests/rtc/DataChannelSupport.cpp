/*
 * Test helpers for data channels. ChannelEvents counts a channel's open and close events and
 * stores its messages, changing them under its mutex and waking waiters. DataOffer builds our
 * connection with the channel "input". It collects local candidates and records the labels and
 * events of channels the peer opens. InputMessages and PeerMessages build the fixed message lists,
 * and ExpectMessages waits for them and compares them in order.
 */
#include "tests/rtc/DataChannelSupport.h"

#include <gtest/gtest.h>

namespace rtctest {

void ChannelEvents::Attach(const std::shared_ptr<ChannelEvents>& events, rtc::DataChannel& channel) {
    // Each handler copies the shared_ptr, so the events outlive the channel's owner. A change is
    // made under the lock and then notify_all wakes waiters, so their predicates see it.
    auto bump = [events](auto change) {
        std::lock_guard lock(events->mutex);
        change(*events);
        events->cv.notify_all();
    };
    channel.onOpen([bump] { bump([](ChannelEvents& e) { ++e.opened; }); });
    channel.onClosed([bump] { bump([](ChannelEvents& e) { ++e.closed; }); });
    channel.onMessage([bump](rtc::message_variant m) {
        bump([&](ChannelEvents& e) { e.messages.push_back(std::move(m)); });
    });
}

DataOffer::DataOffer() {
    // Candidates arrive on a library thread, hence the mutex. localCandidates returns a copy taken
    // under it.
    pc.onLocalCandidate([this](rtc::Candidate candidate) {
        std::lock_guard lock(mMutex);
        mCandidates.push_back(std::move(candidate));
    });
    input = pc.createDataChannel("input");
    ChannelEvents::Attach(inputEvents, *input);
    // The handler captures only peerEvents, not this, and keeps no reference to the channel.
    pc.onDataChannel([events = peerEvents](std::shared_ptr<rtc::DataChannel> channel) {
        {
            std::lock_guard lock(events->mutex);
            events->labels.push_back(channel->label());
        }
        ChannelEvents::Attach(events, *channel);
    });
}

std::vector<rtc::Candidate> DataOffer::localCandidates() {
    std::lock_guard lock(mMutex);
    return mCandidates;
}

std::vector<rtc::message_variant> InputMessages(size_t large) {
    rtc::binary bytes{std::byte(0), std::byte(1), std::byte(0x7f), std::byte(0xff)};
    rtc::binary big(large);
    // The bytes are (i*7) & 0xff. For example, i = 40 gives 280 & 255 = 24.
    for (size_t i = 0; i < large; ++i) big[i] = std::byte((i * 7) & 0xff);
    return {std::string("hello"), bytes, std::string(), rtc::binary(), std::string("caf\xc3\xa9 \"quoted\""),
            big, std::string("last")};
}

std::vector<rtc::message_variant> PeerMessages() {
    rtc::binary large(200 * 1024);
    // The bytes i % 251 repeat every 251 bytes, a period that does not line up with 256.
    for (size_t i = 0; i < large.size(); ++i) large[i] = std::byte(i % 251);
    rtc::binary two{std::byte('t'), std::byte('w'), std::byte('o')};
    return {std::string("one"), two, std::string(), rtc::binary(), large};
}

std::string Describe(const rtc::message_variant& message) {
    if (auto* text = std::get_if<std::string>(&message))
        return "text(" + std::to_string(text->size()) + ")";
    return "binary(" + std::to_string(std::get<rtc::binary>(message).size()) + ")";
}

void ExpectMessages(ChannelEvents& events, const std::vector<rtc::message_variant>& expected,
                    std::chrono::milliseconds timeout) {
    // The result of wait is ignored. The size assertion below fails on a timeout or on extra
    // messages.
    events.wait(timeout, [&] { return events.messages.size() >= expected.size(); });
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(events.messages[i] == expected[i]) << "message " << i << ": " << Describe(expected[i]);
}

}  // namespace rtctest
