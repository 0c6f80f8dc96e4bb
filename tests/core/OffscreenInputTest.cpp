// Offscreen mode's input: a peer on the "input" data channel sends heartbeats and other
// messages to a core in this process; the core answers heartbeats on the channel and queues
// every message for the host. Also the queue's bound and the host's reads of it.
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "media/IInputInjector.h"
#include "platform/Desktop.h"
#include "tests/core/PeerConnect.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAck = "{\"type\":\"heartbeat_ack\"}";

std::string Text(const rtc::binary& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool IsAck(const rtctest::AnsweringPeer::DataEvent& e) {
    return e.type == rtc::Message::String && Text(e.data) == kAck;
}

rtc::binary Bytes(const std::string& text) {
    rtc::binary bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

class OffscreenInput : public ::testing::Test {
protected:
    void SetUp() override { desktop::Reset(); }
    void TearDown() override {
        core.Stop();
        desktop::Reset();
    }

    int StartServer() {
        port = core.Start(0);
        return port;
    }

    // The core's channel opens once the peer's ACK has come, which may be after the session
    // turned active: until then the core's answers would be refused.
    void Connect() {
        coretest::ConnectPeer(port, core, peer, stream, [this] {
            return logs.Text().find("[QVR-WebRTC] Server DataChannel 'input' opened\n") != std::string::npos;
        });
    }

    void Send(const std::string& text) { peer.sendText(stream, text); }

    size_t Acks() {
        size_t n = 0;
        for (const auto& e : peer.dataEvents()) n += IsAck(e) ? 1 : 0;
        return n;
    }
    bool WaitAcks(size_t count) {
        return peer.waitData(3s, [&](const std::vector<rtctest::AnsweringPeer::DataEvent>& events) {
            size_t n = 0;
            for (const auto& e : events) n += IsAck(e) ? 1 : 0;
            return n >= count;
        });
    }

    // The next queued message, as the host polls for it; empty when none came in time.
    std::string NextInput() {
        char buffer[512];
        for (int i = 0; i < 300; ++i) {
            const int n = core.GetPendingInput(buffer, sizeof(buffer));
            if (n > 0) return std::string(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    testlog::LogRecorder logs;
    QivaraServer core;
    rtctest::AnsweringPeer peer{[] {
        rtctest::AnsweringPeer::Options options;
        options.echoData = false;
        options.recordRtp = false;
        return options;
    }()};
    int port = 0;
    uint16_t stream = 0;
};

TEST_F(OffscreenInput, HeartbeatsAreAnsweredAndTimedAndEveryMessageIsQueued) {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_GT(StartServer(), 0);
    core.StartOffscreenCapture(30, 640, 360);
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(core.GetSecondsSinceLastHeartbeat(), -1.0f);

    const std::string longOne = "{\"type\":\"heartbeat\",\"padding\":\"" + std::string(70, 'x') + "\"}";
    ASSERT_GE(longOne.size(), 100u);
    struct Row {
        std::string message;
        bool heartbeat;
    };
    // Not heartbeats first: until the first heartbeat the age stays -1.
    const Row rows[] = {
        {kAck, false},
        {longOne, false},
        {"{\"type\":\"mousemove\",\"x\":3,\"y\":4}", false},
        {"{\"type\":\"heartbeat\"}", true},
        {"{\"heartbeat\":1,\"type\":\"x\"}", true},
    };
    size_t acks = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const auto sent = std::chrono::steady_clock::now();
        Send(row.message);
        EXPECT_EQ(NextInput(), row.message);
        if (row.heartbeat) {
            ++acks;
            EXPECT_TRUE(WaitAcks(acks));
            const float age = core.GetSecondsSinceLastHeartbeat();
            const std::chrono::duration<double> sinceSent = std::chrono::steady_clock::now() - sent;
            EXPECT_GE(age, 0.0f);
            EXPECT_LE(age, sinceSent.count() + 1e-3) << "older than the heartbeat";
        } else if (acks == 0) {
            EXPECT_EQ(core.GetSecondsSinceLastHeartbeat(), -1.0f);
        }
    }
    // The channel keeps its order: an answer to a message that is no heartbeat would have
    // come before the last one waited for (and a second answer to it is counted below).
    EXPECT_EQ(Acks(), 2u);
    EXPECT_TRUE(desktop::PostedEvents().empty()) << "offscreen input is queued, not injected";

    // A new offscreen start resets the heartbeat and says how old the last one was.
    logs.Clear();
    core.StartOffscreenCapture(24, 320, 200);
    const std::string log = logs.Take();
    EXPECT_NE(log.find("[QVR] StartOffscreenCapture: reset heartbeat (wasSet=1 staleAge=0."), std::string::npos) << log;
    EXPECT_NE(log.find("s dcActive=1)\n[QVR] Offscreen capture started: 320x200 @24fps\n"), std::string::npos) << log;
    EXPECT_EQ(core.GetSecondsSinceLastHeartbeat(), -1.0f);

    // Leaving the mode: the queue and the heartbeat go, and input is injected again.
    Send("{\"type\":\"heartbeat\"}");
    ASSERT_TRUE(WaitAcks(3));
    EXPECT_EQ(Acks(), 3u);
    core.StopCapture();
    EXPECT_EQ(core.GetSecondsSinceLastHeartbeat(), -1.0f);
    char buffer[64];
    EXPECT_EQ(core.GetPendingInput(buffer, sizeof(buffer)), 0);
    Send("{\"type\":\"mousemove\",\"x\":7,\"y\":9}");
    EXPECT_TRUE(desktop::WaitForPostedEvents(1, 3s));
    EXPECT_EQ(core.GetPendingInput(buffer, sizeof(buffer)), 0);
}

// Offscreen mode switched on before the server starts: the start installs the input function
// of that mode, so the page's messages reach the host's queue and nothing is injected.
TEST_F(OffscreenInput, ModeStartedBeforeTheServerKeepsQueueing) {
    REQUIRE_PRIVATE_NETWORK();
    core.StartOffscreenCapture(30, 640, 360);
    ASSERT_GT(StartServer(), 0);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string click = "{\"type\":\"mousedown\",\"x\":5,\"y\":5,\"button\":0}";
    Send(click);
    EXPECT_EQ(NextInput(), click);
    Send("{\"type\":\"heartbeat\"}");
    EXPECT_TRUE(WaitAcks(1));
    EXPECT_TRUE(desktop::PostedEvents().empty());
}

// The core's injector with a record of every event handed to it.
class RecordingInjector final : public IInputInjector {
public:
    explicit RecordingInjector(std::shared_ptr<IInputInjector> real) : real(std::move(real)) {}
    void SetTargetWindow(uint32_t windowId) override { real->SetTargetWindow(windowId); }
    void SetTargetRegion(int32_t x, int32_t y, int32_t width, int32_t height, int32_t pid) override {
        real->SetTargetRegion(x, y, width, height, pid);
    }
    void ProcessInputEvent(const std::string& json) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(json);
        }
        real->ProcessInputEvent(json);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    const std::shared_ptr<IInputInjector> real;
    std::mutex mutex;
    std::vector<std::string> events;  // under mutex
};

// A binary message on "input" reaches the host as exactly its bytes, whatever they are:
// queued for the host in offscreen mode, handed to the injector in capture mode. An empty
// one is dropped. On a channel the page opens only text counts, empty text included.
TEST_F(OffscreenInput, BinaryMessagesReachTheHostAsTheirBytes) {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_GT(StartServer(), 0);
    auto injector = std::make_shared<RecordingInjector>(std::atomic_load(&core.inputInjector));
    std::atomic_store(&core.inputInjector, std::shared_ptr<IInputInjector>(injector));
    core.StartOffscreenCapture(30, 640, 360);
    ASSERT_NO_FATAL_FAILURE(Connect());

    std::string everyByte;
    for (int b = 255; b >= 0; --b) everyByte += static_cast<char>(b);
    const std::string messages[] = {
        std::string("\0", 1),
        std::string("a\0b", 3),
        "caf\xc3\xa9",       // UTF-8
        "\xc3\x28\xff\xfe",  // not UTF-8
        "\x80",
        everyByte,
        "{\"type\":\"mousemove\",\"x\":3,\"y\":4}",
    };
    auto queued = [&] {
        std::lock_guard<std::mutex> lock(core.inputQueueMutex);
        return core.pendingInput.Size();
    };
    // Taken one by one as the host takes them; an empty message reads as 0 bytes.
    auto take = [&](size_t count) {
        std::vector<std::string> taken;
        if (!testwait::Until(3s, [&] { return queued() >= count; })) return taken;
        char buffer[512];
        for (size_t i = 0; i < count; ++i) {
            const int n = core.GetPendingInput(buffer, sizeof(buffer));
            taken.emplace_back(buffer, static_cast<size_t>(n));
        }
        return taken;
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(testing::PrintToString(message));
        peer.sendData(stream, rtc::Message::Binary, Bytes(message));
        EXPECT_EQ(take(1), std::vector<std::string>{message});
    }
    // Empty messages on "input", bytes or text, are dropped.
    peer.sendData(stream, rtc::Message::Binary, {});
    peer.sendData(stream, rtc::Message::String, {});
    Send("after the empty ones");
    EXPECT_EQ(take(1), std::vector<std::string>{"after the empty ones"});

    constexpr uint16_t kPageStream = 2;  // even: the answerer is the DTLS client
    ASSERT_NE(kPageStream, stream);
    peer.openChannel(kPageStream, "page");
    peer.sendData(kPageStream, rtc::Message::Binary, Bytes("binary"));
    peer.sendData(kPageStream, rtc::Message::String, {});
    peer.sendData(kPageStream, rtc::Message::String, Bytes(std::string("text\0\xff", 6)));
    EXPECT_EQ(take(2), (std::vector<std::string>{"", std::string("text\0\xff", 6)}));
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(injector->Events().empty()) << "offscreen input is queued, not injected";

    // Capture mode: the same bytes go to the injector, which posts what it understands.
    core.StopCapture();
    desktop::ClearPostedEvents();
    for (const std::string& message : messages) peer.sendData(stream, rtc::Message::Binary, Bytes(message));
    const std::vector<std::string> expected(std::begin(messages), std::end(messages));
    EXPECT_TRUE(testwait::Until(3s, [&] { return injector->Events().size() >= expected.size(); }));
    EXPECT_EQ(injector->Events(), expected);
    ASSERT_TRUE(desktop::WaitForPostedEvents(1, 3s));
    EXPECT_EQ(desktop::PostedEvents().front().type, cg::EventType::MouseMoved);
    EXPECT_EQ(queued(), 0u);
}

// The host's messages leave as one text message each, of exactly the bytes given: NUL
// bytes inside and at the end included.
TEST_F(OffscreenInput, HostMessagesLeaveWholeWithTheirNulBytes) {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_GT(StartServer(), 0);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::string sent[] = {std::string("a\0b", 3), std::string("{\"x\":1}\0", 8), std::string(1, '\0'),
                                std::string(5000, 'w') + std::string(1, '\0') + "end"};
    for (const std::string& text : sent) EXPECT_TRUE(core.SendDataChannelMessage(text.data(), int(text.size())));
    std::vector<std::string> received;
    EXPECT_TRUE(peer.waitData(10s, [&](const std::vector<rtctest::AnsweringPeer::DataEvent>& events) {
        received.clear();
        for (const auto& e : events)
            if (e.type == rtc::Message::String) received.push_back(Text(e.data));
        return received.size() >= std::size(sent);
    }));
    EXPECT_EQ(received, std::vector<std::string>(std::begin(sent), std::end(sent)));
}

// ---- The queue, read the way the host reads it ----

class InputQueueReads : public ::testing::Test {
protected:
    void SetUp() override { core.StartOffscreenCapture(30, 0, 0); }
    void TearDown() override { core.StopCapture(); }
    size_t Queued() {
        std::lock_guard<std::mutex> lock(core.inputQueueMutex);
        return core.pendingInput.Size();
    }
    testlog::LogRecorder logs;
    QivaraServer core;
};

TEST_F(InputQueueReads, EachReadTakesOneMessageCutToTheBuffer) {
    struct Row {
        const char* name;
        std::string message;
        bool nullBuffer;
        int capacity;
        int expected;  // bytes copied
        std::string text;
        bool taken;
    };
    const Row rows[] = {
        {"null buffer", "0123456789", true, 16, 0, "", false},
        {"capacity 1", "0123456789", false, 1, 0, "", false},
        {"capacity 0", "0123456789", false, 0, 0, "", false},
        {"cut to capacity - 1", "0123456789", false, 5, 4, "0123", true},
        {"exactly fits with its NUL", "0123456789", false, 11, 10, "0123456789", true},
        {"empty message", "", false, 8, 0, "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        core.HandleOffscreenInput(row.message);
        core.HandleOffscreenInput("next");
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        const int n = core.GetPendingInput(row.nullBuffer ? nullptr : buffer, row.capacity);
        EXPECT_EQ(n, row.expected);
        if (row.capacity > 0 && !row.nullBuffer && row.taken) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), row.text);
            EXPECT_EQ(buffer[n], '\0');
        } else {
            EXPECT_EQ(buffer[0], '#') << "buffer untouched";
        }
        // Then the rest, in order: the row's message unless it was taken, and "next".
        std::vector<std::string> rest;
        char all[32];
        for (int k = 0; k < 3; ++k) {
            const size_t before = Queued();
            const int got = core.GetPendingInput(all, sizeof(all));
            if (Queued() == before) break;
            rest.emplace_back(all, static_cast<size_t>(got));
        }
        std::vector<std::string> expected;
        if (!row.taken) expected.push_back(row.message);
        expected.emplace_back("next");
        EXPECT_EQ(rest, expected);
    }
}

TEST_F(InputQueueReads, AFloodKeepsTheNewest10000Messages) {
    const std::string padding(200, 'p');
    for (int i = 0; i < 100000; ++i) core.HandleOffscreenInput(std::to_string(i) + ":" + padding);
    EXPECT_EQ(Queued(), 10000u);
    EXPECT_EQ(core.droppedInputMessages.load(), 90000u);
    char buffer[512];
    const int n = core.GetPendingInput(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "90000:" + padding);

    // Large messages: the bytes bound comes first.
    const std::string mebibyte(1 << 20, 'm');
    for (int i = 0; i < 40; ++i) core.HandleOffscreenInput(mebibyte);
    {
        std::lock_guard<std::mutex> lock(core.inputQueueMutex);
        EXPECT_LE(core.pendingInput.Bytes(), InputQueue::kMaxBytes);
        EXPECT_EQ(core.pendingInput.Size(), 16u);
    }
    // Leaving the mode gives it all back.
    core.StopCapture();
    EXPECT_EQ(Queued(), 0u);
}

}  // namespace
