/*
 * Tests the SCTP transport by joining two of them back to back, with no real network between them.
 * A Wire thread carries each packet that one transport writes to its output function into the
 * other's incoming(). A Peer records the messages and state changes its transport reports, and
 * lets a test block until they arrive. Pair builds both ends with these callbacks and tears them
 * down in a set order. Each test then starts both ends, drives traffic, holds or drops packets, or
 * stops and destroys a transport, and checks what the other side delivered.
 */
#include "rtc/impl/SctpTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Bytes.h"

namespace {

using namespace std::chrono_literals;
using rtc::Message;
using rtc::impl::SctpTransport;
using State = SctpTransport::State;

// Default bound for every wait on a peer, so a test that fails times out instead of hanging.
constexpr auto kWait = 10s;

using testbytes::Bytes;
using testbytes::Pattern;

// Wraps a payload as a message of the given type on the given stream.
rtc::message_ptr Msg(rtc::binary data, Message::Type type, unsigned stream) {
    return rtc::make_message(std::move(data), type, stream);
}

// Counts entries under /proc/self/task, one per thread of this process. This is Linux only.
size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread leaves the process's task list a moment after the join returns (the
// kernel wakes the joiner before it reaps the task), so the count is read once it settles.
size_t SettledThreadCount(size_t expected) {
    // Polls every millisecond for up to two seconds and returns the last count read, even if it
    // never reached the expected value.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = ThreadCount();
    }
    return n;
}

// Carries packets between two transports on a thread of its own, like a network: in order,
// optionally losing a share of them. Packets are never handed over inside an output call.
class Wire {
public:
    // mThread is declared last, so the thread starts only after the mutex, the queue and the other
    // members are built.
    explicit Wire(int lossPercent = 0) : mLossPercent(lossPercent), mThread([this] { run(); }) {}
    ~Wire() { halt(); }

    // Side 0 and side 1 are the two ends. A null transport makes packets for that side vanish.
    void attach(int side, SctpTransport* transport) {
        std::lock_guard lock(mMutex);
        mEnds[side] = transport;
    }

    // Only copies the packet into the queue, so a transport's output call never re-enters the
    // other transport on the same stack.
    void post(int from, const std::byte* data, size_t size) {
        std::lock_guard lock(mMutex);
        if (mHalted) return;
        // The size is recorded before any loss, so largestPacket() reports what a transport wrote,
        // not what arrived.
        mLargest = std::max(mLargest, size);
        // 1 - from turns side 0 into 1 and side 1 into 0: every packet goes to the opposite end.
        mQueue.push_back({1 - from, rtc::binary(data, data + size)});
        mCv.notify_one();
    }

    // Stops carrying packets; the transports may then go.
    void halt() {
        {
            std::lock_guard lock(mMutex);
            mHalted = true;
            mCv.notify_one();
        }
        // The join happens outside the lock because run() needs the mutex to see mHalted. A second
        // halt() finds the thread no longer joinable and returns.
        if (mThread.joinable()) mThread.join();
    }

    // While held, packets wait on the wire.
    void hold(bool held) {
        std::lock_guard lock(mMutex);
        mHeld = held;
        mCv.notify_one();
    }

    size_t largestPacket() {
        std::lock_guard lock(mMutex);
        return mLargest;
    }

    // Waits, bounded, until every packet posted so far has been handed over.
    bool waitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mMutex);
        // Idle means the queue is empty and no delivery is under way with the lock released.
        return mIdle.wait_for(lock, timeout, [&] { return mQueue.empty() && !mCarrying; });
    }

private:
    struct Packet {
        int to;
        rtc::binary data;
    };

    void run() {
        // The fixed seed makes the loss pattern repeat for the same sequence of packets.
        std::mt19937 rng(7);
        std::unique_lock lock(mMutex);
        for (;;) {
            // While held, packets keep piling up in the queue. Halting wins over any queued
            // packets, which are then never delivered.
            mCv.wait(lock, [&] { return mHalted || (!mHeld && !mQueue.empty()); });
            if (mHalted) return;
            Packet packet = std::move(mQueue.front());
            mQueue.pop_front();
            SctpTransport* target = mEnds[packet.to];
            // With lossPercent 10, draws of 0..9 are dropped, so about one packet in ten is lost.
            // With 0, nothing is dropped. No draw is made when the target is null.
            if (target && int(rng() % 100) >= mLossPercent) {
                // mCarrying keeps waitIdle from reporting idle while incoming() runs with the lock
                // released.
                mCarrying = true;
                // incoming() is called without the lock, so that transport can call post() from
                // inside it without deadlocking.
                lock.unlock();
                target->incoming(packet.data.data(), packet.data.size());
                lock.lock();
                mCarrying = false;
            }
            // Wakes waitIdle only once the queue is empty. The predicate there also rechecks
            // mCarrying.
            if (mQueue.empty()) mIdle.notify_all();
        }
    }

    const int mLossPercent;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::condition_variable mIdle;
    std::deque<Packet> mQueue;
    SctpTransport* mEnds[2] = {nullptr, nullptr};
    size_t mLargest = 0;
    bool mHalted = false;
    bool mHeld = false;
    bool mCarrying = false;
    std::thread mThread;
};

// One end: what its transport delivered, and an optional hook run inside the receive function.
struct Peer {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<rtc::message_ptr> messages;
    std::vector<State> states;
    // Runs on the transport's delivering thread, before the message is recorded.
    std::function<void(const rtc::message_ptr&)> hook;  // set before start()
    // Called at the start of the output, receive and state functions, so a test can see if any of
    // them runs at a given time.
    std::function<void()> anyCallback;                   // set before start(): every function
    std::unique_ptr<SctpTransport> transport;

    // The hook runs before the peer's mutex is taken, so it may block or call into the transport.
    // A message counts for waitMessages only after the hook has returned.
    void received(rtc::message_ptr message) {
        if (anyCallback) anyCallback();
        if (hook) hook(message);
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        cv.notify_all();
    }

    void changed(State state) {
        if (anyCallback) anyCallback();
        std::lock_guard lock(mutex);
        states.push_back(state);
        cv.notify_all();
    }

    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }

    bool waitState(State state, std::chrono::milliseconds timeout = kWait) {
        // Looks only at the latest recorded state, not at any earlier one.
        return waitFor([&] { return !states.empty() && states.back() == state; }, timeout);
    }

    bool waitMessages(size_t count, std::chrono::milliseconds timeout = kWait) {
        // Satisfied by at least count messages. Callers that need an exact number check the
        // snapshot size afterwards.
        return waitFor([&] { return messages.size() >= count; }, timeout);
    }

    std::vector<rtc::message_ptr> snapshot() {
        std::lock_guard lock(mutex);
        return messages;
    }
};

// Two transports back to back over a wire.
class Pair {
public:
    // Each end gets its own config, so a test can give the two sides different limits.
    explicit Pair(int lossPercent = 0, SctpTransport::Config configA = {}, SctpTransport::Config configB = {})
        : wire(lossPercent) {
        make(a, 0, configA);
        make(b, 1, configB);
    }

    // The wire is halted first so its thread no longer calls incoming() on a transport that is
    // being destroyed.
    ~Pair() {
        wire.halt();
        a.transport.reset();
        b.transport.reset();
    }

    // Starts both ends, then requires each one to report Connected within kWait.
    bool connect() {
        a.transport->start();
        b.transport->start();
        return a.waitState(State::Connected) && b.waitState(State::Connected);
    }

    Wire wire;
    Peer a, b;

private:
    // The functions capture the peer by reference, which is fine because a Peer is a member that
    // lives as long as the Pair.
    void make(Peer& peer, int side, SctpTransport::Config config) {
        peer.transport = std::make_unique<SctpTransport>(
            config,
            [this, side, &peer](const std::byte* data, size_t size) {
                if (peer.anyCallback) peer.anyCallback();
                wire.post(side, data, size);
            },
            [&peer](rtc::message_ptr message) { peer.received(std::move(message)); },
            [&peer](State state) { peer.changed(state); });
        wire.attach(side, peer.transport.get());
    }
};

// Compares type, stream and the payload bytes. The cast to rtc::binary compares only the byte
// content.
void ExpectSame(const rtc::message_ptr& got, const rtc::message_ptr& want, const std::string& where) {
    ASSERT_TRUE(got) << where;
    EXPECT_EQ(got->type, want->type) << where;
    EXPECT_EQ(got->stream, want->stream) << where;
    EXPECT_TRUE(static_cast<const rtc::binary&>(*got) == static_cast<const rtc::binary&>(*want))
        << where << ": " << got->size() << " bytes, wanted " << want->size();
}

// The peer received exactly these messages, in this order.
void ExpectReceived(Peer& peer, const std::vector<rtc::message_ptr>& sent,
                    std::chrono::milliseconds timeout = kWait) {
    // Waits for at least as many messages as were sent, then requires exactly that many, so an
    // extra delivery that has already arrived fails the test.
    ASSERT_TRUE(peer.waitMessages(sent.size(), timeout));
    auto got = peer.snapshot();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ExpectSame(got[i], sent[i], "message " + std::to_string(i));
}

// A peer that accepts what we announce, as Chromium does.
SctpTransport::Config LargeMessagePeer() {
    SctpTransport::Config config;
    // Announces that the other side accepts messages up to our own local maximum, which lifts the
    // default remote limit.
    config.remoteMaxMessageSize = SctpTransport::kLocalMaxMessageSize;
    return config;
}

TEST(SctpTransport, ConnectsWithPacketsWithinThePathMtu) {
    Pair pair;
    EXPECT_EQ(pair.a.transport->state(), State::Disconnected);
    ASSERT_TRUE(pair.connect());
    EXPECT_EQ(pair.a.transport->state(), State::Connected);
    {
        std::lock_guard lock(pair.a.mutex);
        EXPECT_EQ(pair.a.states, (std::vector<State>{State::Connecting, State::Connected}));
    }
    // A 60000-byte message is split over many packets, so the size bounds below are checked on
    // full packets.
    pair.a.transport->send(Msg(Pattern(60000, 1), Message::Binary, 0));
    ASSERT_TRUE(pair.b.waitMessages(1));
    // At most 1200 bytes per packet, and at least 1100, which shows the sender fills packets up to
    // that size.
    EXPECT_LE(pair.wire.largestPacket(), 1200u);
    EXPECT_GE(pair.wire.largestPacket(), 1100u);  // and packets are filled
}

TEST(SctpTransport, MessagesOfEveryKindArriveUnchangedAndInOrder) {
    const std::vector<rtc::message_ptr> cases = {
        Msg(Bytes("hello"), Message::String, 1),
        Msg(Bytes("\x01\x00\x02 bytes"), Message::Binary, 1),
        Msg({}, Message::String, 2),
        Msg({}, Message::Binary, 2),
        // A DCEP DATA_CHANNEL_OPEN for "input" (RFC 8832 section 5.1).
        Msg(Bytes(std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00input", 17)), Message::Control, 0),
        Msg(Bytes(std::string("\x02", 1)), Message::Control, 0),
        Msg(Bytes("after control"), Message::String, 0),
        Msg(Pattern(3000, 2), Message::Binary, 1023),
        Msg(Bytes("last"), Message::String, 1),
    };
    Pair pair;
    ASSERT_TRUE(pair.connect());
    // Runs the same cases in both directions, a to b and then b to a. Each side's received list
    // starts empty, so the expected list is the same both times.
    for (Peer* from : {&pair.a, &pair.b}) {
        Peer& to = from == &pair.a ? pair.b : pair.a;
        for (auto& message : cases) from->transport->send(message);
        ExpectReceived(to, cases);
    }
}

TEST(SctpTransport, LargeMessagesArriveWholeBothWays) {
    // Both ends announce the local maximum, so a message of exactly kLocalMaxMessageSize is
    // allowed each way.
    Pair pair(0, LargeMessagePeer(), LargeMessagePeer());
    ASSERT_TRUE(pair.connect());
    const std::vector<rtc::message_ptr> cases = {
        Msg(Pattern(200 * 1024, 3), Message::Binary, 5),
        Msg(Bytes(std::string(200 * 1024, 'x')), Message::String, 6),
        Msg(Pattern(SctpTransport::kLocalMaxMessageSize, 4), Message::Binary, 5),
        Msg(Bytes("small after large"), Message::String, 5),
    };
    // Both ends send at the same time, which interleaves the large transfers in both directions.
    for (auto& message : cases) {
        pair.a.transport->send(message);
        pair.b.transport->send(message);
    }
    ExpectReceived(pair.a, cases);
    ExpectReceived(pair.b, cases);
}

TEST(SctpTransport, LostPacketsAreRetransmitted) {
    // Ten percent of packets are lost both ways, handshake included, and the sender has to
    // retransmit.
    Pair pair(10, LargeMessagePeer(), LargeMessagePeer());
    ASSERT_TRUE(pair.connect());
    std::vector<rtc::message_ptr> sent;
    for (unsigned i = 0; i < 60; ++i) {
        // Message 30 is a 200 KiB binary message in the middle of small strings. It has to arrive
        // whole and in its place in the order.
        sent.push_back(i == 30 ? Msg(Pattern(200 * 1024, i), Message::Binary, 1)
                               : Msg(Bytes("message " + std::to_string(i)), Message::String, 1));
        pair.a.transport->send(sent.back());
    }
    // The timeout is longer than kWait to leave room for retransmission timers.
    ExpectReceived(pair.b, sent, 30s);
}

TEST(SctpTransport, SendsBeyondTheSendBufferWaitAndGoInOrder) {
    Pair pair(0, LargeMessagePeer(), LargeMessagePeer());
    // Queued before the association exists.
    EXPECT_FALSE(pair.a.transport->send(Msg(Bytes("early"), Message::String, 0)));
    ASSERT_TRUE(pair.connect());

    // The early message, queued before connecting, is expected first.
    std::vector<rtc::message_ptr> sent = {Msg(Bytes("early"), Message::String, 0)};
    size_t queued = 0;
    pair.wire.hold(true);  // nothing is acknowledged: the send buffer fills
    for (unsigned i = 0; i < 24; ++i) {  // several times the send buffer
        rtc::binary data = Pattern(200 * 1024, 100 + i);
        sent.push_back(Msg(std::move(data), Message::Binary, 0));
        // send() returns false when the message was queued instead of going out at once. That is
        // counted here.
        if (!pair.a.transport->send(sent.back())) ++queued;
    }
    // More than ten of the 24 sends must have been queued, which shows the send buffer filled.
    EXPECT_GT(queued, 10u);
    pair.wire.hold(false);
    // Once released, every queued message, early one included, must arrive in send order.
    ExpectReceived(pair.b, sent, 30s);
}

TEST(SctpTransport, SendRefusesWhatCannotGo) {
    struct Case {
        size_t remoteMax;
        size_t expected;
    };
    // Each case gives the remote limit and the resulting maxMessageSize(). 0 means "any size", so
    // our kSendLimit applies. A huge remote limit is capped at kSendLimit.
    const Case cases[] = {
        {SctpTransport::kDefaultRemoteMaxMessageSize, 65536},
        {1000, 1000},
        {0, SctpTransport::kSendLimit},  // any size: our own limit applies
        {1u << 30, SctpTransport::kSendLimit},
    };
    for (const auto& c : cases) {
        SctpTransport::Config config;
        config.remoteMaxMessageSize = c.remoteMax;
        // Never started, with null receive and state functions. send() only checks its argument
        // and queues.
        SctpTransport transport(config, [](const std::byte*, size_t) {}, nullptr, nullptr);
        EXPECT_EQ(transport.maxMessageSize(), c.expected) << c.remoteMax;
        try {
            // One byte over the limit must throw an rtc::Error whose text names the limit.
            transport.send(Msg(rtc::binary(c.expected + 1), Message::Binary, 0));
            ADD_FAILURE() << "no error for " << c.expected + 1 << " bytes";
        } catch (const rtc::Error& e) {
            EXPECT_NE(std::string(e.what()).find("maximum message size of " + std::to_string(c.expected)),
                      std::string::npos)
                << e.what();
        }
        // Exactly at the limit is accepted and queued, since there is no association.
        EXPECT_FALSE(transport.send(Msg(rtc::binary(c.expected), Message::Binary, 0)));  // queued
    }

    SctpTransport transport({}, [](const std::byte*, size_t) {}, nullptr, nullptr);
    // A null message, a Reset message, an empty Control message and stream kStreams (one past the
    // last valid stream) are all refused. closeStream refuses kStreams too.
    EXPECT_THROW(transport.send(nullptr), rtc::Error);
    EXPECT_THROW(transport.send(Msg({}, Message::Reset, 1)), rtc::Error);
    EXPECT_THROW(transport.send(Msg({}, Message::Control, 0)), rtc::Error);
    EXPECT_THROW(transport.send(Msg(Bytes("x"), Message::String, SctpTransport::kStreams)), rtc::Error);
    EXPECT_THROW(transport.closeStream(SctpTransport::kStreams), rtc::Error);
    // After stop(), both send() and start() throw.
    transport.stop();
    EXPECT_THROW(transport.send(Msg(Bytes("x"), Message::String, 0)), rtc::Error);
    EXPECT_THROW(transport.start(), rtc::Error);
}

TEST(SctpTransport, IncomingMessagesLargerThanAnnouncedAreDropped) {
    SctpTransport::Config any;
    // A is told b accepts any size, so A's own check lets the oversized message through to B.
    any.remoteMaxMessageSize = 0;
    Pair pair(0, any, {});
    ASSERT_TRUE(pair.connect());
    auto fits = Msg(Pattern(SctpTransport::kLocalMaxMessageSize, 8), Message::Binary, 0);
    auto after = Msg(Bytes("after"), Message::String, 0);
    // One byte larger than B's local maximum. B drops it on receipt.
    pair.a.transport->send(Msg(Pattern(SctpTransport::kLocalMaxMessageSize + 1, 9), Message::Binary, 0));
    pair.a.transport->send(fits);
    pair.a.transport->send(after);
    // The stream keeps its order: whatever of the large one came would come before these.
    ExpectReceived(pair.b, {fits, after});
}

TEST(SctpTransport, ClosingAStreamDeliversResetOnBothSides) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    // Builds a predicate that matches a Reset message on the given stream.
    auto isReset = [](unsigned stream) {
        return [stream](const rtc::message_ptr& m) { return m->type == Message::Reset && m->stream == stream; };
    };

    // Holding the wire queues the data and the closes together. The reset therefore follows "last"
    // on the stream.
    pair.wire.hold(true);
    pair.a.transport->send(Msg(Bytes("last"), Message::String, 3));
    pair.a.transport->closeStream(3);
    pair.a.transport->closeStream(3);  // a second close while the first is under way changes nothing
    pair.wire.hold(false);
    // b must get exactly the data and then the Reset, in that order.
    ASSERT_TRUE(pair.b.waitMessages(2));
    auto got = pair.b.snapshot();
    ExpectSame(got[0], Msg(Bytes("last"), Message::String, 3), "message before the reset");
    EXPECT_TRUE(isReset(3)(got[1]));
    // The peer answered with its own reset, which closes the stream on our side too.
    ASSERT_TRUE(pair.a.waitMessages(1));
    EXPECT_TRUE(isReset(3)(pair.a.snapshot()[0]));

    // Reset both ways, the stream starts afresh.
    pair.a.transport->send(Msg(Bytes("again"), Message::String, 3));
    // b's third message is the one sent after the reset.
    ASSERT_TRUE(pair.b.waitMessages(3));
    ExpectSame(pair.b.snapshot()[2], Msg(Bytes("again"), Message::String, 3), "message on the reopened stream");

    // Closing from b's side: both ends report Reset on stream 4. a has reset 3 and reset 4, and b
    // has last, reset 3, again and reset 4.
    pair.b.transport->closeStream(4);
    ASSERT_TRUE(pair.a.waitMessages(2));
    EXPECT_TRUE(isReset(4)(pair.a.snapshot()[1]));
    ASSERT_TRUE(pair.b.waitMessages(4));
    EXPECT_TRUE(isReset(4)(pair.b.snapshot()[3]));
    // Nothing else follows the resets: a message sent each way behind them is the next to come.
    auto endA = Msg(Bytes("end"), Message::String, 5), endB = Msg(Bytes("end"), Message::String, 6);
    pair.a.transport->send(endA);
    pair.b.transport->send(endB);
    ASSERT_TRUE(pair.a.waitMessages(3));
    ASSERT_TRUE(pair.b.waitMessages(5));
    // The exact sizes show that no further Reset or duplicate came with the final messages.
    ASSERT_EQ(pair.a.snapshot().size(), 3u);
    ASSERT_EQ(pair.b.snapshot().size(), 5u);
    ExpectSame(pair.a.snapshot()[2], endB, "message after the resets");
    ExpectSame(pair.b.snapshot()[4], endA, "message after the resets");
}

TEST(SctpTransport, ReceiveFunctionMaySendAndStop) {
    Pair pair;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    pair.b.hook = [&](const rtc::message_ptr& m) {
        // Any hook call that starts after the stop is counted. It must stay at zero.
        if (stopped) ++afterStop;
        if (m->type == Message::String && std::string(reinterpret_cast<const char*>(m->data()), m->size()) == "stop") {
            // b stops itself from inside its own receive function.
            pair.b.transport->stop();
            stopped = true;
            return;
        }
        // Echoes each message back on the same stream with the same type, by calling send() from
        // inside the receive function.
        pair.b.transport->send(Msg(rtc::binary(*m), m->type, m->stream));  // echo
    };
    ASSERT_TRUE(pair.connect());
    std::vector<rtc::message_ptr> sent;
    for (unsigned i = 0; i < 50; ++i) {
        sent.push_back(Msg(Bytes("echo " + std::to_string(i)), Message::String, i % 4));
        pair.a.transport->send(sent.back());
    }
    // All 50 echoes must come back in order, across four streams.
    ExpectReceived(pair.a, sent);

    pair.a.transport->send(Msg(Bytes("stop"), Message::String, 0));
    try {
        pair.a.transport->send(Msg(Bytes("too late"), Message::String, 0));
    } catch (const rtc::Error&) {
        // the ABORT came first
    }
    // states is read under the peer's mutex inside waitFor. After connect it is never empty.
    ASSERT_TRUE(pair.a.waitFor([&] { return pair.a.states.back() != State::Connected; }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(afterStop, 0);
    // A transport that stopped itself from its receive function still ends Disconnected.
    EXPECT_EQ(pair.b.transport->state(), State::Disconnected);
}

TEST(SctpTransport, ReceiveFunctionMayDestroyItsTransport) {
    Pair pair;
    std::atomic<bool> destroyed{false};
    pair.b.hook = [&](const rtc::message_ptr&) {
        // exchange lets only the first delivery destroy the transport. Later hook calls return at
        // once.
        if (destroyed.exchange(true)) return;
        // Detaches b from the wire before destroying it, so the wire thread never delivers to
        // freed memory.
        pair.wire.attach(1, nullptr);
        // The transport is destroyed from inside its own receive function. Peer b itself lives on,
        // so received() can still record the message after the hook.
        pair.b.transport.reset();
    };
    ASSERT_TRUE(pair.connect());
    try {
        // Sends may start throwing once A learns the association is gone.
        for (int i = 0; i < 20; ++i) pair.a.transport->send(Msg(Bytes("going"), Message::String, 0));
    } catch (const rtc::Error&) {
        // B is gone already
    }
    // B's ABORT tells A.
    ASSERT_TRUE(pair.a.waitFor([&] { return pair.a.states.back() != State::Connected; }));
    EXPECT_TRUE(destroyed);
}

// Repeated five times to hit different interleavings of stop() with traffic.
TEST(SctpTransport, StopWhileMessagesAreInFlight) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> stopped{false};
        std::atomic<int> callbacksAfterStop{0};
        auto pair = std::make_unique<Pair>();
        // Any of A's functions that begins after its stop() returned.
        pair->a.anyCallback = [&] {
            if (stopped) ++callbacksAfterStop;
        };
        ASSERT_TRUE(pair->connect());

        std::atomic<bool> running{true};
        std::vector<std::thread> senders;
        // Stops and joins both sender threads. Each one also ends on its own when send() throws.
        auto joinSenders = [&] {
            running = false;
            for (auto& t : senders) t.join();
            senders.clear();
        };
        for (Peer* peer : {&pair->a, &pair->b}) {
            senders.emplace_back([peer, &running] {
                for (unsigned i = 0; running; ++i) {
                    try {
                        // Every third message is 20000 bytes and the rest are 50, spread over
                        // streams 0..7. A 1 ms pause every 16 sends keeps threads and packets
                        // interleaving.
                        peer->transport->send(Msg(Pattern(i % 3 == 0 ? 20000 : 50, i), Message::Binary, i % 8));
                    } catch (const rtc::Error&) {
                        return;  // closed
                    }
                    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
                }
            });
        }
        // Read before the stop but asserted only after cleanup, so the sender threads are always
        // joined first.
        bool flowing = pair->a.waitMessages(20);
        // Stopping while both ends are sending exercises stop() with traffic in flight.
        pair->a.transport->stop();
        stopped = true;
        EXPECT_EQ(pair->a.transport->state(), State::Disconnected);
        // B's packets keep coming to A until B has read A's ABORT, and all of them reach A.
        EXPECT_TRUE(pair->b.waitFor([&] { return pair->b.states.back() != State::Connected; })) << "round " << round;
        joinSenders();
        // Once the wire is idle, every packet B sent has gone through A's incoming(). Any callback
        // that caused would have been counted.
        EXPECT_TRUE(pair->wire.waitIdle(kWait)) << "round " << round;
        ASSERT_TRUE(flowing) << "round " << round;
        EXPECT_EQ(callbacksAfterStop, 0) << "round " << round;
        // Destroys the pair inside the round so the next one starts with fresh transports and
        // wire.
        pair.reset();
    }
}

TEST(SctpTransport, StopWaitsOnlyBoundedForABlockedHandler) {
    Pair pair;
    std::mutex held;
    std::atomic<bool> entered{false}, left{false};
    pair.b.hook = [&](const rtc::message_ptr&) {
        entered = true;
        // held is locked by the test thread below, so this blocks the delivering thread inside b's
        // receive function.
        std::lock_guard lock(held);  // blocks while the stopping thread holds it
        left = true;
    };
    ASSERT_TRUE(pair.connect());
    {
        std::unique_lock lock(held);
        pair.a.transport->send(Msg(Bytes("block"), Message::String, 0));
        // Polls for up to 1000 times 5 ms for the hook to start.
        for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(entered);
        auto begin = std::chrono::steady_clock::now();
        // b's receive function is blocked, so stop() can only wait a bounded time for it.
        pair.b.transport->stop();
        auto took = std::chrono::steady_clock::now() - begin;
        // stop() must return within kStopWait plus 500 ms of slack, while the hook is still
        // blocked.
        EXPECT_LT(took, SctpTransport::kStopWait + 500ms);
        EXPECT_FALSE(left);
    }
    // After the lock is released, the blocked hook must still be able to finish.
    for (int i = 0; i < 1000 && !left; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(left);
}

TEST(SctpTransport, GarbageIsDroppedWithoutHarm) {
    Pair pair;
    std::mt19937 rng(11);
    auto feedGarbage = [&](SctpTransport& transport) {
        // A null pointer with size 0, and with a nonzero size, must both be dropped.
        transport.incoming(nullptr, 0);
        transport.incoming(nullptr, 100);
        // The sizes fall on both sides of 12, the length of the header rewritten below, and
        // include one far larger than a packet.
        for (size_t size : {1, 4, 11, 12, 13, 16, 28, 100, 1200, 5000, 70000}) {
            rtc::binary data = Pattern(size, static_cast<unsigned>(rng()));
            transport.incoming(data.data(), data.size());
            // Our own ports and a zero checksum, the rest noise.
            if (size >= 12) {
                data[0] = data[2] = std::byte{0x13};
                data[1] = data[3] = std::byte{0x88};
                std::fill(data.begin() + 8, data.begin() + 12, std::byte{0});
                transport.incoming(data.data(), data.size());
            }
        }
    };
    // Garbage sent before start, then the connection, then garbage again, must leave the
    // association working.
    feedGarbage(*pair.b.transport);  // held until start, then dropped
    ASSERT_TRUE(pair.connect());
    feedGarbage(*pair.b.transport);
    pair.a.transport->send(Msg(Bytes("still fine"), Message::String, 0));
    ASSERT_TRUE(pair.b.waitMessages(1));
    ExpectSame(pair.b.snapshot()[0], Msg(Bytes("still fine"), Message::String, 0), "message after garbage");
    EXPECT_EQ(pair.b.transport->state(), State::Connected);
    pair.b.transport->stop();
    // Garbage sent to a stopped transport must also be dropped.
    feedGarbage(*pair.b.transport);
}

TEST(SctpTransport, LibraryIsSetUpOnceAndTornDownAfterTheLastUser) {
    // Before any transport exists in this test, the library is not set up.
    EXPECT_FALSE(SctpTransport::libraryInitialized());
    // Counted from the second round on: a sanitizer may start a thread of its own lazily.
    const size_t before = ThreadCount();
    size_t baseline = 0;
    for (int round = 0; round < 4; ++round) {
        {
            Pair pair;
            EXPECT_TRUE(SctpTransport::libraryInitialized());
            ASSERT_TRUE(pair.connect());
            pair.a.transport->send(Msg(Bytes("round " + std::to_string(round)), Message::String, 0));
            ASSERT_TRUE(pair.b.waitMessages(1));
        }
        EXPECT_FALSE(SctpTransport::libraryInitialized()) << "round " << round;
        // After round 0 the count settles to a baseline, which every later round must return to,
        // so no round leaks a thread.
        if (round == 0) baseline = SettledThreadCount(before);
        EXPECT_EQ(SettledThreadCount(baseline), baseline) << "round " << round;
    }

    // Library setup is tied to the transport's existence, not to start(): second is never started.
    auto first = std::make_unique<SctpTransport>(SctpTransport::Config{}, nullptr, nullptr, nullptr);
    auto second = std::make_unique<SctpTransport>(SctpTransport::Config{}, nullptr, nullptr, nullptr);
    first->start();
    first.reset();
    // first is gone but second still exists, so the library stays set up until the last transport
    // is destroyed.
    EXPECT_TRUE(SctpTransport::libraryInitialized());
    second.reset();
    EXPECT_FALSE(SctpTransport::libraryInitialized());
}

}  // namespace
