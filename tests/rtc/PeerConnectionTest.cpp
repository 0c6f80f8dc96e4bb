/*
 * Drives rtc::PeerConnection through offers, refused answers, closing and full sessions against an
 * in-process AnsweringPeer, inside the loopback-only namespace. Watched builds a connection with a
 * video track plus a Recorder that collects state changes and local candidates from handler
 * threads. Tests block on the Recorder's condition variable through waitFor with a timeout instead
 * of sleeping for a fixed time. AnswerParts builds a valid answer from replaceable pieces, so each
 * malformed case alters exactly one of them.
 */
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "rtc/PeerConnection.h"
#include "rtc/Track.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/LayerStopped.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;

// Pins the numeric value of each State, so reordering the enum breaks the build here rather than
// silently changing what the tests compare.
static_assert(static_cast<int>(State::New) == 0 && static_cast<int>(State::Connecting) == 1 &&
              static_cast<int>(State::Connected) == 2 && static_cast<int>(State::Disconnected) == 3 &&
              static_cast<int>(State::Failed) == 4 && static_cast<int>(State::Closed) == 5);

// Mid "video", H264 on payload type 96 and SSRC 1111. The offer test looks for these SDP lines,
// and the RTP packet in the Pair test is built to match them.
rtc::Description::Video videoMedia() {
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    video.addH264Codec(96);
    video.addSSRC(1111, "cam", "stream", "cam");
    return video;
}

// Mid "audio", Opus on payload type 111 and SSRC 2222, used only by the offer test to check a
// second bundled section.
rtc::Description::Audio audioMedia() {
    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111);
    audio.addSSRC(2222, "mic", "stream", "mic");
    return audio;
}

// The value of the first "a=<name>:" line.
std::string attribute(const std::string& sdp, const std::string& name) {
    auto at = sdp.find("a=" + name + ":");
    if (at == std::string::npos) return {};
    // Skips "a=", the name and ":", which is name length plus 3. For "ice-ufrag" that is 9 + 3 =
    // 12, so the value starts right after the colon. With no "\r\n" after it, find gives npos and
    // substr returns the rest of the text.
    at += name.size() + 3;
    return sdp.substr(at, sdp.find("\r\n", at) - at);
}

// Waits, bounded, for a predicate over state a handler changes.
template <typename Pred>
bool waitFor(std::mutex& mutex, std::condition_variable& cv, std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mutex);
    // Returns false on timeout, so callers can ASSERT on it instead of hanging.
    return cv.wait_for(lock, timeout, pred);
}

// Shared with the handlers: close() does not wait for a running one, so what it touches
// must outlive the test's own scope.
struct Recorder : std::enable_shared_from_this<Recorder> {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<State> states;
    std::vector<rtc::Candidate> candidates;
    std::atomic<bool> handlerOnCallerThread{false};
    // Taken on the thread that constructs the Recorder, the test thread. Handlers compare against
    // it to detect running inline on the caller.
    std::thread::id caller = std::this_thread::get_id();

    void attach(rtc::PeerConnection& pc) {
        pc.onStateChange([this, self = shared_from_this()](State s) {
            if (std::this_thread::get_id() == caller) handlerOnCallerThread = true;
            std::lock_guard lock(mutex);
            states.push_back(s);
            cv.notify_all();
        });
        pc.onLocalCandidate([this, self = shared_from_this()](rtc::Candidate c) {
            if (std::this_thread::get_id() == caller) handlerOnCallerThread = true;
            std::lock_guard lock(mutex);
            candidates.push_back(std::move(c));
            cv.notify_all();
        });
    }
    bool waitState(State s, std::chrono::milliseconds timeout = 10s) {
        // Matches a state anywhere in the history, not only the latest one, so a state already
        // passed still counts.
        return waitFor(mutex, cv, timeout, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
    }
};

// A connection with its events recorded and a video track; the recorder outlives it.
struct Watched {
    // Declared before `recorder` so the reference binds to an object that already exists, and
    // before `pc` so attach can run in the constructor.
    std::shared_ptr<Recorder> recorderRef = std::make_shared<Recorder>();
    Recorder& recorder = *recorderRef;
    rtc::PeerConnection pc;
    std::shared_ptr<rtc::Track> track;

    Watched() {
        recorder.attach(pc);
        track = pc.addTrack(videoMedia());
    }
    // Offers, has the peer answer and applies the answer.
    void answerBy(rtctest::AnsweringPeer& peer) {
        pc.setLocalDescription();
        pc.setRemoteDescription(
            rtc::Description(peer.answer(*pc.localDescription()), rtc::Description::Type::Answer));
    }
};

TEST(PeerConnection, OfferCarriesTransportAttributesAndLoopbackCandidate) {
    REQUIRE_PRIVATE_NETWORK();
    Watched w;
    // std::tie yields a tuple of references, so these bindings alias w's members rather than
    // copying the connection.
    auto [recorderRef, recorder, pc, video] = std::tie(w.recorderRef, w.recorder, w.pc, w.track);
    auto audio = pc.addTrack(audioMedia());
    EXPECT_EQ(video->mid(), "video");
    EXPECT_FALSE(video->isOpen());
    EXPECT_FALSE(video->isClosed());
    pc.setLocalDescription(rtc::Description::Type::Offer);
    auto offer = pc.localDescription();
    ASSERT_TRUE(offer);
    const std::string sdp = std::string(*offer);
    for (const char* line : {"a=group:BUNDLE video audio", "a=rtcp-mux", "a=ice-options:trickle", "a=setup:actpass",
                             "a=sendonly", "a=mid:video", "a=mid:audio", "a=ssrc:1111 cname:cam", "a=rtpmap:96 H264/90000",
                             "a=rtpmap:111 opus/48000/2"})
        EXPECT_NE(sdp.find(line), std::string::npos) << line << "\n" << sdp;
    // The lower bounds on ufrag and password lengths are checked, not exact values, because the
    // credentials are random per offer.
    EXPECT_GE(attribute(sdp, "ice-ufrag").size(), 4u);
    EXPECT_GE(attribute(sdp, "ice-pwd").size(), 22u);
    const std::string fingerprint = attribute(sdp, "fingerprint");
    ASSERT_EQ(fingerprint.rfind("sha-256 ", 0), 0u) << fingerprint;
    // "sha-256 " is 8 characters, then 32 bytes as two hex digits each, joined by 31 colons: 8 +
    // 96 - 1 = 103.
    EXPECT_EQ(fingerprint.size(), 8 + 32 * 3 - 1) << fingerprint;
    // Counting from the first digit, every third character (offsets 2, 5, 8, ...) is a colon, and
    // every other one is an uppercase hex digit.
    for (size_t i = 8; i < fingerprint.size(); ++i)
        EXPECT_TRUE((i - 8) % 3 == 2 ? fingerprint[i] == ':' : std::isxdigit(fingerprint[i]) && !std::islower(fingerprint[i]))
            << fingerprint;
    EXPECT_NE(sdp.find(" 127.0.0.1 "), std::string::npos) << sdp;
    bool loopback = false;
    for (const auto& c : offer->candidates()) {
        EXPECT_EQ(c.mid(), "video");
        loopback = loopback || c.address() == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);

    // Trickled candidates carry the bundle's mid and arrive on a handler thread.
    ASSERT_TRUE(waitFor(recorder.mutex, recorder.cv, 5s, [&] { return !recorder.candidates.empty(); }));
    {
        std::lock_guard lock(recorder.mutex);
        for (const auto& c : recorder.candidates) EXPECT_EQ(c.mid(), "video");
    }
    // Every handler call so far, states and candidates, must have run off the test thread.
    EXPECT_FALSE(recorder.handlerOnCallerThread);
    // Without a remote answer, gathering alone does not leave State::New.
    EXPECT_EQ(pc.state(), State::New);
    pc.close();
    EXPECT_EQ(pc.state(), State::Closed);
    EXPECT_TRUE(video->isClosed());
    // Sending on a track of a closed connection throws rather than dropping the data silently.
    EXPECT_THROW(video->send(rtc::binary(20)), rtc::Error);
}

// Configured servers reach libnice (loopback addresses only: nothing leaves the
// namespace, and no server answers) and do not hold back the offer.
TEST(PeerConnection, OfferWithIceServersConfigured) {
    REQUIRE_PRIVATE_NETWORK();
    rtc::Configuration config;
    // Covers STUN, TURN over UDP with credentials, TURNS without a port, and a name that cannot
    // resolve; all but the last point at loopback.
    for (const char* url : {"stun:127.0.0.1:3478", "turn:user:secret@127.0.0.1:3478?transport=udp",
                            "turns:user:secret@127.0.0.1", "stun:unresolvable.invalid"})
        config.iceServers.emplace_back(url);
    rtc::PeerConnection pc(config);
    pc.addTrack(videoMedia());
    auto before = std::chrono::steady_clock::now();
    pc.setLocalDescription();
    // The offer must come back quickly even though no server answers and one name fails to
    // resolve.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    auto offer = pc.localDescription();
    ASSERT_TRUE(offer);
    bool loopback = false;
    for (const auto& c : offer->candidates()) loopback = loopback || c.address() == "127.0.0.1";
    EXPECT_TRUE(loopback);
    pc.close();
}

// An answer built from parts, so that each case can leave one out.
struct AnswerParts {
    // Empty by default; one test moves the ICE lines here to place them before the m= line.
    std::string sessionIce = "";
    std::string mediaIce = "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n";
    std::string fingerprint =
        "a=fingerprint:sha-256 "
        "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n";
    std::string setup = "a=setup:active\r\n";
    std::string mid = "video";
    std::string text() const {
        return "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + sessionIce +
               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid +
               "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n" + mediaIce + fingerprint + setup;
    }
};

TEST(PeerConnection, MalformedAnswersThrowAndLeaveTheConnectionClosable) {
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        std::string sdp;
        rtc::Description::Type type;
        const char* error;
    };
    // Starts from a valid answer each time and applies one change, so a failure can only come from
    // that change.
    auto with = [](auto change) {
        AnswerParts parts;
        change(parts);
        return parts.text();
    };
    const Case cases[] = {
        {"no ufrag", with([](AnswerParts& p) { p.mediaIce = "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"; }),
         rtc::Description::Type::Answer, "ICE credentials"},
        {"no password", with([](AnswerParts& p) { p.mediaIce = "a=ice-ufrag:abcd\r\n"; }),
         rtc::Description::Type::Answer, "ICE credentials"},
        {"no fingerprint", with([](AnswerParts& p) { p.fingerprint = ""; }), rtc::Description::Type::Answer,
         "fingerprint"},
        {"unknown fingerprint algorithm",
         with([](AnswerParts& p) { p.fingerprint = "a=fingerprint:md2 01:02:03:04\r\n"; }),
         rtc::Description::Type::Answer, "not supported"},
        {"setup actpass", with([](AnswerParts& p) { p.setup = "a=setup:actpass\r\n"; }),
         rtc::Description::Type::Answer, "actpass"},
        {"no setup", with([](AnswerParts& p) { p.setup = ""; }), rtc::Description::Type::Answer, "actpass"},
        {"foreign mids", with([](AnswerParts& p) { p.mid = "other"; }), rtc::Description::Type::Answer, "media ids"},
        {"an offer", AnswerParts().text(), rtc::Description::Type::Offer, "offer"},
        {"garbage", "this is not SDP at all", rtc::Description::Type::Answer, ""},
        {"binary garbage", std::string("v=0\r\n\x01\xff\r\n", 9), rtc::Description::Type::Answer, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w;
        auto [pc, track] = std::tie(w.pc, w.track);
        pc.setLocalDescription(rtc::Description::Type::Offer);
        try {
            pc.setRemoteDescription(rtc::Description(c.sdp, c.type, rtc::Description::Role::ActPass));
            // Reached only if no rtc::Error was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const rtc::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // A refused answer must leave no trace: the state stays New and no remote description is
        // kept.
        EXPECT_EQ(pc.state(), State::New);
        EXPECT_FALSE(pc.remoteDescription());
        // Candidates are still taken (and held) after a refused answer.
        pc.addRemoteCandidate(rtc::Candidate("candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "video"));
        pc.close();
        EXPECT_EQ(pc.state(), State::Closed);
        EXPECT_TRUE(track->isClosed());
    }
}

TEST(PeerConnection, AnswerWithSessionLevelCredentialsIsApplied) {
    REQUIRE_PRIVATE_NETWORK();
    Watched w;
    auto [pc, recorder] = std::tie(w.pc, w.recorder);
    pc.setLocalDescription();
    AnswerParts parts;
    // Moves the ufrag and password to session level, leaving the media section without its own
    // credentials.
    parts.sessionIce = parts.mediaIce;
    parts.mediaIce = "";
    pc.setRemoteDescription(rtc::Description(parts.text(), rtc::Description::Type::Answer));
    // Connecting is reported both by state() right after the call and through the handler, checked
    // on the next line.
    EXPECT_EQ(pc.state(), State::Connecting);
    EXPECT_TRUE(recorder.waitState(State::Connecting, 5s));
    // Applying a second answer is refused; the first stays.
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(parts.text(), rtc::Description::Type::Answer)), rtc::Error);
    // Candidates the transport cannot use are ignored, not thrown.
    for (const char* text : {"candidate:1 1 udp 2130706431 e3f1c2d4-0000-4000-8000-000000000000.local 5000 typ host",
                             "candidate:2 1 tcp 2130706431 127.0.0.1 9 typ host tcptype active",
                             "candidate:3 2 udp 2130706431 127.0.0.1 5000 typ host"})
        EXPECT_NO_THROW(pc.addRemoteCandidate(rtc::Candidate(text, "video"))) << text;
    pc.close();
}

TEST(PeerConnection, OnlyOffers) {
    REQUIRE_PRIVATE_NETWORK();
    rtc::PeerConnection pc;
    // This connection only makes offers, so asking it for a local answer throws.
    EXPECT_THROW(pc.setLocalDescription(rtc::Description::Type::Answer), rtc::Error);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(AnswerParts().text(), rtc::Description::Type::Answer)),
                 rtc::Error)
        << "an answer before any offer";
    pc.close();
    // After close, neither a new offer nor a new track is accepted.
    EXPECT_THROW(pc.setLocalDescription(), rtc::Error);
    EXPECT_THROW(pc.addTrack(videoMedia()), rtc::Error);
}

// close() must not wait for a running handler that waits for a lock the closer holds,
// and no handler may start once close() has returned.
TEST(PeerConnection, CloseDoesNotWaitForABlockedHandlerAndStopsHandlers) {
    REQUIRE_PRIVATE_NETWORK();
    // Repeated to vary the timing between the blocked handler, close and the layer's threads.
    for (int round = 0; round < 5; ++round) {
        auto pc = std::make_unique<rtc::PeerConnection>();
        std::mutex sessionLock;
        std::atomic<bool> closeReturned{false};
        std::atomic<int> lateHandlers{0};
        std::atomic<int> handlers{0};
        std::promise<void> blocked;
        std::atomic<bool> first{true};
        auto handler = [&] {
            if (closeReturned) ++lateHandlers;
            ++handlers;
            // Only the first call blocks. It signals the test, then waits on sessionLock, which
            // the test holds across close.
            if (first.exchange(false)) {
                blocked.set_value();
                std::lock_guard wait(sessionLock);
            }
        };
        pc->onLocalCandidate([&](rtc::Candidate) { handler(); });
        pc->onStateChange([&](State) { handler(); });
        pc->addTrack(videoMedia());

        // Held before setLocalDescription, so the handler that offer triggers is sure to block.
        std::unique_lock hold(sessionLock);
        pc->setLocalDescription();
        ASSERT_EQ(blocked.get_future().wait_for(5s), std::future_status::ready);
        AnswerParts parts;
        // Applying an answer starts connecting, so close has live transport work to stop while the
        // handler is still blocked.
        pc->setRemoteDescription(rtc::Description(parts.text(), rtc::Description::Type::Answer));
        auto before = std::chrono::steady_clock::now();
        pc->close();
        // Set only after close returns; any handler call that sees it counts as late.
        closeReturned = true;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        pc.reset();
        // Released only after the connection is gone, letting the blocked handler finish after
        // close and destruction.
        hold.unlock();
        // Once every thread of the layer is joined, no handler can start any more.
        ASSERT_TRUE(rtctest::LayerStopped());
        EXPECT_EQ(lateHandlers, 0);
        // At least the blocking first call must have run.
        EXPECT_GE(handlers, 1);
    }
}

class Pair : public testing::TestWithParam<std::string> {};

// Our offer against the in-process answering peer, in both DTLS roles.
TEST_P(Pair, ConnectsOpensTracksAndCarriesMediaBothWays) {
    REQUIRE_PRIVATE_NETWORK();
    Watched w;
    auto [recorderRef, recorder, pc, track] = std::tie(w.recorderRef, w.recorder, w.pc, w.track);
    std::atomic<int> opened{0};
    track->onOpen([&] {
        ++opened;
        recorder.cv.notify_all();
    });

    // Records every RTCP (Control) message that reaches the track's chain, taking copies under its
    // own lock.
    struct RecordingHandler : rtc::MediaHandler {
        std::mutex mutex;
        std::vector<rtc::binary> rtcp;
        void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
            std::lock_guard lock(mutex);
            for (auto& m : messages)
                if (m->type == rtc::Message::Control) rtcp.push_back(*m);
        }
    };
    auto handler = std::make_shared<RecordingHandler>();
    track->setMediaHandler(handler);

    // GetParam supplies "active" or "passive" as the peer's DTLS role.
    rtctest::AnsweringPeer peer({GetParam(), false, true});
    w.answerBy(peer);
    ASSERT_TRUE(recorder.waitState(State::Connected)) << "state " << pc.state();
    ASSERT_TRUE(waitFor(recorder.mutex, recorder.cv, 5s, [&] { return opened == 1; }));
    EXPECT_TRUE(track->isOpen());
    EXPECT_EQ(pc.state(), State::Connected);
    {
        std::lock_guard lock(recorder.mutex);
        // The first recorded state must be Connecting, before Connected.
        EXPECT_EQ(recorder.states.front(), State::Connecting);
    }

    // RTP out: a packet with its SSRC and a recognisable payload.
    rtc::binary rtp(12 + 4);
    // Version 2 with no padding, extension or CSRCs; byte 1 is payload type 96 with the marker
    // clear, matching the offered H264 codec.
    rtp[0] = std::byte{0x80};
    rtp[1] = std::byte{96};
    rtp[11] = std::byte{0x57};  // SSRC 0x00000457 = 1111
    rtp[12] = std::byte{0xAB};
    // Retries up to 20 times, 50 ms apart (about 1 s), because the first packets may go out before
    // the peer's receive side is ready. Byte 3, the low byte of the sequence number, changes on
    // each try.
    for (int i = 0; i < 20 && peer.receivedRtp().empty(); ++i) {
        rtp[3] = static_cast<std::byte>(i);
        EXPECT_TRUE(track->send(rtp));
        std::this_thread::sleep_for(50ms);
    }
    auto received = peer.receivedRtp();
    ASSERT_FALSE(received.empty());
    // Both ends prefer AES-GCM (RFC 7714); the interop tests cover AES-CM.
    EXPECT_EQ(peer.srtpProfile(), "SRTP_AEAD_AES_128_GCM");
    // Size and the 0xAB payload byte surviving show the peer decrypted the packet back to exactly
    // what was sent.
    EXPECT_EQ(received.front().size(), rtp.size());
    EXPECT_EQ(received.front()[12], std::byte{0xAB});

    // Garbage from the network is dropped: every first-byte range, forged DTLS records,
    // RTP and RTCP that fail authentication, runt packets.
    auto bytes = [](std::initializer_list<int> values, size_t padTo = 0) {
        rtc::binary b;
        for (int v : values) b.push_back(static_cast<std::byte>(v));
        // Pads to padTo with 0x5A filler; values longer than padTo are kept as they are.
        b.resize(std::max(b.size(), padTo), std::byte{0x5A});
        return b;
    };
    // The first bytes 22, 23 and 21 with 0xFE 0xFD are DTLS handshake, application-data and alert
    // records. 0x80 96, 0x80 200 and 0x81 205 look like RTP, RTCP and RTCP feedback, but carry no
    // valid authentication.
    const rtc::binary garbage[] = {
        bytes({}),  bytes({0x05}, 40), bytes({0x10}, 40), bytes({22, 0xFE, 0xFD}, 60), bytes({23, 0xFE, 0xFD}, 100),
        bytes({21}), bytes({0x40}, 30), bytes({0x80, 96}, 200), bytes({0x80, 200}, 60), bytes({0x80}),
        bytes({0x81, 205, 0, 3}, 30), bytes({0xFF}, 1500),
    };
    // An empty packet cannot be sent, so bytes({}) is skipped.
    for (const auto& packet : garbage)
        if (!packet.empty()) peer.sendRaw(packet);

    // RTCP in: a receiver report reaches the chain after SRTCP unprotect. It is read after
    // the garbage, so that nothing else must have reached the chain by the time it does.
    rtc::binary report{std::byte{0x80}, std::byte{201}, std::byte{0}, std::byte{1},
                       std::byte{0},    std::byte{0},   std::byte{0}, std::byte{9}};
    bool got = false;
    // Up to 20 tries, 50 ms apart; each check reads the handler's list under its mutex.
    for (int i = 0; i < 20 && !got; ++i) {
        EXPECT_TRUE(peer.sendRtcp(report));
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(handler->mutex);
        got = !handler->rtcp.empty();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(pc.state(), State::Connected);
    {
        std::lock_guard lock(handler->mutex);
        // Every recorded packet must equal the report; any other packet there would be garbage
        // that got through.
        for (const auto& packet : handler->rtcp) EXPECT_EQ(packet, report) << "unauthenticated RTCP reached the chain";
    }

    // The peer ends DTLS: the connection is over and the track closes.
    std::atomic<int> closed{0};
    // Holds recorderRef because this handler can still run after the test's locals are gone.
    track->onClosed([&, keep = recorderRef] {
        ++closed;
        recorder.cv.notify_all();
    });
    peer.closeDtls();
    ASSERT_TRUE(recorder.waitState(State::Closed)) << "state " << pc.state();
    ASSERT_TRUE(waitFor(recorder.mutex, recorder.cv, 5s, [&] { return closed == 1; }));
    EXPECT_TRUE(track->isClosed());
    EXPECT_THROW(track->send(rtp), rtc::Error);
    {
        std::lock_guard lock(recorder.mutex);
        // The full history must be exactly these three states, with nothing between them.
        EXPECT_EQ(recorder.states, (std::vector<State>{State::Connecting, State::Connected, State::Closed}));
    }
    pc.close();
}

INSTANTIATE_TEST_SUITE_P(Roles, Pair, testing::Values("active", "passive"));

TEST(PairFailure, FingerprintMismatchFailsWithoutMedia) {
    REQUIRE_PRIVATE_NETWORK();
    Watched w;
    auto [recorderRef, recorder, pc, track] = std::tie(w.recorderRef, w.recorder, w.pc, w.track);
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    track->onOpen([&] { ++opened; });
    track->onClosed([&] {
        ++closed;
        recorder.cv.notify_all();
    });
    // Differs from the passing pair only in its second option; with it the handshake must fail.
    rtctest::AnsweringPeer peer({"active", true, true});
    w.answerBy(peer);
    ASSERT_TRUE(recorder.waitState(State::Failed)) << "state " << pc.state();
    ASSERT_TRUE(waitFor(recorder.mutex, recorder.cv, 5s, [&] { return closed == 1; }));
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(track->isOpen());
    EXPECT_THROW(track->send(rtc::binary(16)), rtc::Error);
    // Leaves time for any stray RTP to arrive before checking that none did.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(peer.receivedRtp().empty());
    {
        std::lock_guard lock(recorder.mutex);
        // Failed follows Connecting directly; Connected is never reported.
        EXPECT_EQ(recorder.states, (std::vector<State>{State::Connecting, State::Failed}));
    }
    pc.close();
    EXPECT_EQ(pc.state(), State::Closed);
}

// A peer that stops answering without closing (a browser tab killed) loses consent
// (RFC 7675): the connection fails and its tracks close, within a bounded time.
TEST(PairFailure, SilentPeerFailsTheConnection) {
    REQUIRE_PRIVATE_NETWORK();
    Watched w;
    auto [recorderRef, recorder, pc, track] = std::tie(w.recorderRef, w.recorder, w.pc, w.track);
    rtctest::AnsweringPeer peer({"active", false, true});
    w.answerBy(peer);
    ASSERT_TRUE(recorder.waitState(State::Connected)) << "state " << pc.state();
    ASSERT_TRUE(track->isOpen());
    // Drops traffic while silence lives; its ok flag confirms it took effect before the timing
    // starts.
    testnet::LossyNetwork silence(100);
    ASSERT_TRUE(silence.ok);
    auto begin = std::chrono::steady_clock::now();
    // Allows up to 45 s for consent loss to be noticed; the printed time shows how long it
    // actually took.
    ASSERT_TRUE(recorder.waitState(State::Failed, 45s)) << "state " << pc.state();
    std::printf("silent peer detected after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    EXPECT_TRUE(track->isClosed());
    pc.close();
}

}  // namespace
