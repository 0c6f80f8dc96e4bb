// The session without a remote peer: offers, replies, JSON, counters and log lines.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/RtpPacketizationConfig.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"
#include "tests/webrtc/AnsweredSession.h"
#include "tests/webrtc/RtpPayload.h"
#include "webrtc/WebRtcSession.h"

namespace {

// The offer reply's sdp field, with its JSON escapes decoded.
std::string Sdp(const std::string& offerReply) { return WebRtcSession::ExtractString(offerReply, "sdp"); }

int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    // The search resumes one byte past each hit, so overlapping matches are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(WebRtcSessionJson, ExtractStringDecodesEscapes) {
    // The cases fix the extractor's rules: the usual escapes are decoded, but for a u escape only
    // the backslash is dropped; the key must be followed directly by a colon; a non-string value
    // gives empty; the first of duplicate keys wins; an unterminated string runs to the end; a
    // trailing backslash is kept.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"sdp":"v=0\r\no=- 1\r\n"})", "v=0\r\no=- 1\r\n"},
        {R"({"sdp":"a\"b\\c\/d\te\u0041"})", "a\"b\\c/d\teu0041"},
        {R"({"sdp" :"spaced"})", ""},
        {R"({"sdp":12})", ""},
        {R"({"other":"x","sdp":"first","sdp":"second"})", "first"},
        {R"({"sdp":"unterminated)", "unterminated"},
        {"{\"sdp\":\"ends in a backslash\\", "ends in a backslash\\"},
        {"", ""},
    };
    for (const auto& [json, value] : cases) EXPECT_EQ(WebRtcSession::ExtractString(json, "sdp"), value) << json;
}

TEST(WebRtcSessionSend, VideoSenderReportDueAfterOneSecondOfMediaTime) {
    // Due only when more than 90000 ticks, one second of the 90 kHz clock, have passed since the
    // last report: exactly 90000 is not enough.
    rtc::RtpPacketizationConfig config(1, "c", 96, 90000);
    const struct {
        uint32_t last;
        uint32_t now;
        bool due;
    } cases[] = {
        {1000, 1000, false},
        {1000, 1000 + 90000, false},
        {1000, 1000 + 90001, true},
        {0xFFFFFF00u, 0xFFFFFF00u + 90001u, true},  // across the wrap
        {0xFFFFFF00u, 0x10u, false},
    };
    // The unsigned difference makes the wrap work: 0xFFFFFF00 + 90001 wraps past zero yet is still
    // 90001 ahead, while 0x10 is only 0x110 = 272 ticks ahead.
    for (const auto& c : cases) {
        config.timestamp = c.now;
        EXPECT_EQ(WebRtcSession::VideoReportDue(config, c.last), c.due) << c.last << " -> " << c.now;
    }
}

class Session : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
    // Declared before the session, so it outlives it: members are destroyed in reverse order.
    testlog::LogRecorder logs;
    WebRtcSession session;
};

TEST_F(Session, RepliesBeforeAnyOffer) {
    // With no connection yet, answers and candidates get the same error, and no candidates are
    // pending.
    EXPECT_EQ(session.HandleAnswer(R"({"sdp":"v=0"})"), "{\"error\":\"no active peer connection\"}");
    EXPECT_EQ(session.AddIceCandidate(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})"),
              "{\"error\":\"no active peer connection\"}");
    EXPECT_EQ(session.GetPendingIceCandidates(), "[]");
    logs.Clear();
    EXPECT_FALSE(session.SendDataChannelMessage("hello"));
    // len=5 is the byte length of hello.
    EXPECT_NE(logs.Take().find("[QVR-WebRTC] SendDataChannelMessage rejected: dataChannel=null len=5\n"),
              std::string::npos);
}

TEST_F(Session, OfferSectionsFollowCodecAndAudioSwitch) {
    struct Case {
        int codec;
        bool audio;
        const char* rtpmap;
    };
    // Only codec 1 selects VP8; the out-of-range 7 falls back to H.264 like 0.
    for (const Case c : {Case{0, true, "a=rtpmap:96 H264/90000"}, Case{1, true, "a=rtpmap:96 VP8/90000"},
                         Case{7, false, "a=rtpmap:96 H264/90000"}, Case{1, false, "a=rtpmap:96 VP8/90000"}}) {
        session.videoCodec = c.codec;
        session.audioEnabled = c.audio;
        const std::string reply = session.HandleOffer("");
        // rfind from position 0 tests that the reply starts with this prefix.
        ASSERT_EQ(reply.rfind("{\"type\":\"offer\",\"sdp\":\"", 0), 0u) << reply;
        const std::string sdp = Sdp(reply);
        SCOPED_TRACE(sdp);
        EXPECT_EQ(Count(sdp, c.rtpmap), 1);
        // The H.264 format line appears exactly when the codec is not VP8.
        EXPECT_EQ(Count(sdp, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"),
                  c.codec == 1 ? 0 : 1);
        EXPECT_EQ(Count(sdp, "m=audio"), c.audio ? 1 : 0);
        EXPECT_EQ(Count(sdp, "a=rtpmap:111 opus/48000/2"), c.audio ? 1 : 0);
        // The data channel section is there whatever the codec or the audio switch.
        EXPECT_EQ(Count(sdp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), 1);
        EXPECT_EQ(Count(sdp, " cname:qvr-video"), 1);
        EXPECT_EQ(Count(sdp, " msid:qvr-stream qvr-video"), 1);
        EXPECT_EQ(Count(sdp, " cname:qvr-audio"), c.audio ? 1 : 0);
    }
}

TEST_F(Session, EveryOfferUsesTheSameSsrcs) {
    std::vector<std::string> ssrcLines;
    for (int i = 0; i < 3; ++i) {
        const std::string sdp = Sdp(session.HandleOffer("{\"type\":\"offer\",\"sdp\":\"ignored\"}"));
        // Each offer's ssrc and cname lines, joined in order, must match across offers, so the
        // SSRCs and cnames stay fixed.
        const std::regex ssrcLine("a=ssrc:(\\d+) cname:(\\S+)");
        std::string lines;
        for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), ssrcLine);
             it != std::sregex_iterator(); ++it)
            lines += (*it)[0].str() + ";";
        ssrcLines.push_back(lines);
    }
    EXPECT_FALSE(ssrcLines[0].empty());
    EXPECT_EQ(ssrcLines[0], ssrcLines[1]);
    EXPECT_EQ(ssrcLines[1], ssrcLines[2]);
}

TEST_F(Session, AnswerAndCandidateReplies) {
    ASSERT_EQ(session.HandleOffer("").rfind("{\"type\":\"offer\"", 0), 0u);
    EXPECT_EQ(session.HandleAnswer("{}"), "{\"error\":\"missing sdp in answer\"}");
    // With a space after the colon the key is not found, as in the extractor cases, so this too
    // counts as missing.
    EXPECT_EQ(session.HandleAnswer("{\"sdp\": \"v=0\"}"), "{\"error\":\"missing sdp in answer\"}");
    const std::string garbage = session.HandleAnswer("{\"sdp\":\"not sdp \\\"quoted\\\"\"}");
    EXPECT_EQ(garbage.rfind("{\"error\":\"", 0), 0u) << garbage;
    // An empty body and an empty candidate string are both taken as end-of-candidates.
    for (const char* body : {"{}", "{\"candidate\":\"\",\"sdpMid\":\"video\"}"})
        EXPECT_EQ(session.AddIceCandidate(body), "{\"status\":\"ok\",\"note\":\"empty candidate (end-of-candidates)\"}");
    EXPECT_EQ(session.AddIceCandidate("{\"candidate\":\"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\","
                                      "\"sdpMid\":\"video\"}"),
              "{\"status\":\"ok\"}");
}

TEST_F(Session, AHugeAnswerIsLoggedInPart) {
    ASSERT_EQ(session.HandleOffer("").rfind("{\"type\":\"offer\"", 0), 0u);
    // The backslash-r backslash-n pairs are JSON escapes, which the logged text shows decoded as
    // CR LF.
    std::string sdp = "v=0\\r\\n";
    while (sdp.size() < 1000000) sdp += "a=padding:0123456789abcdef\\r\\n";
    logs.Clear();
    const std::string reply = session.HandleAnswer("{\"sdp\":\"" + sdp + "\"}");
    const std::string logged = logs.Take();
    EXPECT_EQ(reply.rfind("{\"error\":\"", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(logged.find("[QVR-WebRTC] Browser answer SDP:\nv=0\r\na=padding:"), std::string::npos);
    EXPECT_NE(logged.find(" more bytes]\n"), std::string::npos);
    // Over a megabyte goes in, yet the log, the head plus a count of the bytes left out, stays
    // under 16 KiB.
    EXPECT_LT(logged.size(), 16384u);
}

TEST_F(Session, LocalCandidatesAreHandedOutOnceInTheW3cForm) {
    ASSERT_EQ(session.HandleOffer("").rfind("{\"type\":\"offer\"", 0), 0u);
    std::string candidates = "[]";
    // Gathering runs in the background: this polls every 10 ms for up to 200 rounds, about 2 s.
    for (int i = 0; i < 200 && candidates == "[]"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        candidates = session.GetPendingIceCandidates();
    }
    ASSERT_NE(candidates, "[]");
    EXPECT_NE(candidates.find("{\"candidate\":\"candidate:"), std::string::npos) << candidates;
    EXPECT_NE(candidates.find("\"sdpMid\":\"video\"}"), std::string::npos) << candidates;
    // Candidates go out in the browser's object form with sdpMid, not as SDP attribute lines.
    EXPECT_EQ(candidates.find("a=candidate"), std::string::npos) << candidates;
    // A second fetch is empty, so each candidate is handed out once.
    EXPECT_EQ(session.GetPendingIceCandidates(), "[]");
}

// Each codec's skip line while not connected, thinned to attempts 1 to 10 and every 100th,
// with no key frame wanted.
TEST_F(Session, SkipLinesAreThinnedAndRestartWithEveryOffer) {
    // A start code, then the 0x65 NAL header used in these tests for an IDR slice, then three
    // bytes, 8 in all.
    const uint8_t au[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    for (const bool vp8 : {false, true}) {
        SCOPED_TRACE(vp8 ? "VP8" : "H.264");
        // Each pass starts from a closed session.
        session.Close();
        const std::string needle = vp8 ? "[QVR-RTP] VP8 Skip: active=0 track=" : "[QVR-RTP] H264 Skip: not active";
        auto skips = [&](int calls) {
            logs.Clear();
            for (int i = 0; i < calls; ++i) {
                if (vp8)
                    session.SendVp8Frame(au, sizeof(au), i * 33333, true);
                else
                    session.SendH264NalUnit(au, sizeof(au), i * 33333, true);
            }
            return logs.Take();
        };
        const std::string before = skips(250);
        EXPECT_EQ(Count(before, needle), 12);  // attempts 1-10, 100, 200
        // The first line carries attempt #1, and the VP8 line also reports the null track, the
        // closed state and the 8-byte size.
        EXPECT_EQ(before.rfind(vp8 ? "[QVR-RTP] VP8 Skip: active=0 track=(nil) open=0 size=8 (attempt #1)\n"
                                   : "[QVR-RTP] H264 Skip: not active (attempt #1)\n",
                               0),
                  0u)
            << before;
        // A new offer restarts the attempt count, so the next ten are all logged.
        session.HandleOffer("");
        const std::string offered = skips(10);
        EXPECT_EQ(Count(offered, needle), 10);  // counting starts again
        EXPECT_NE(offered.find(vp8 ? " open=0 size=8 (attempt #10)\n" : "not active (attempt #10)\n"),
                  std::string::npos)
            << offered;
        EXPECT_FALSE(session.ConsumeKeyframeRequest());  // not connected: no key frame wanted
    }
}

TEST_F(Session, DataChannelMessageBeforeTheChannelOpens) {
    ASSERT_EQ(session.HandleOffer("").rfind("{\"type\":\"offer\"", 0), 0u);
    logs.Clear();
    // The channel exists after the offer but is not open; len=24 is the JSON's byte length.
    EXPECT_FALSE(session.SendDataChannelMessage("{\"type\":\"heartbeat_ack\"}"));
    EXPECT_NE(logs.Take().find(
                  "[QVR-WebRTC] SendDataChannelMessage: DataChannel exists but NOT open (active=false len=24)\n"),
              std::string::npos);
}

TEST_F(Session, AudioBeforeConnectingDoesNothing) {
    session.HandleOffer("");
    const float samples[960] = {};
    logs.Clear();
    session.SendAudioPcm(samples, 480, 2, 48000, 0);
    // While not connected, the audio path writes no log line at all.
    EXPECT_EQ(logs.Take(), "");
}

// The closed lines of a teardown: the channel's, each track's and the connection's, once
// each, whether the session closes them itself (local close, or the next offer) or the
// browser ended the connection first and a close follows.
TEST_F(Session, TeardownWritesEachClosedLineOnce) {
    const char* const lines[] = {"[QVR-WebRTC] Server DataChannel 'input' closed\n",
                                 "[QVR-WebRTC] Audio track CLOSED\n", "[QVR-WebRTC] Video track CLOSED\n",
                                 "[QVR-WebRTC] PeerConnection state: closed (5)\n"};
    // Close ends the connection locally, NextOffer ends it through a new offer, and
    // BrowserThenClose has the peer close DTLS first, then closes locally.
    enum class End { Close, NextOffer, BrowserThenClose };
    for (End end : {End::Close, End::NextOffer, End::BrowserThenClose}) {
        SCOPED_TRACE(static_cast<int>(end));
        rtctest::AnsweringPeer peer({});
        ASSERT_TRUE(sessiontest::ConnectToPeer(session, peer, std::chrono::seconds(10)));
        logs.Clear();
        if (end == End::BrowserThenClose) {
            peer.closeDtls();
            // Waits up to 500 rounds of 10 ms, 5 s in all, for the browser's close to reach the
            // session.
            for (int i = 0; i < 500 && session.IsActive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(session.IsActive());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the closed handlers run
        }
        if (end == End::NextOffer)
            session.HandleOffer("");
        else
            session.Close();
        // A handler under way when the teardown came may write its line just after it.
        for (const char* line : lines) logs.WaitFor(line, std::chrono::seconds(10));
        const std::string log = logs.Take();
        // Each line exactly once: a browser-side close followed by a local one must not write it
        // twice.
        for (const char* line : lines) EXPECT_EQ(Count(log, line), 1) << line << log;
        // Leaves the session closed before the next pass connects a new peer.
        session.Close();
    }
}

// The core asks before every encode whether a key frame is wanted, and may use the answer
// up on a frame encoded before the session turns active. So from the video track's opening
// until a key frame has gone out, every ask says yes and every delta frame stays home; the
// browser's first frame is a key frame, for either codec, on every new track.
TEST_F(Session, TheFirstFrameOnEveryNewTrackIsAKeyFrame) {
    using namespace std::chrono_literals;
    session.audioEnabled = false;
    // H.264, VP8, then H.264 again, so the switch back to the first codec on a new track is
    // covered too.
    for (const bool vp8 : {false, true, false}) {
        SCOPED_TRACE(vp8 ? "VP8" : "H.264");
        session.videoCodec = vp8 ? 1 : 0;
        rtctest::AnsweringPeer peer({});
        ASSERT_TRUE(sessiontest::ConnectToPeer(session, peer, 10s));
        // A frame whose payload's second byte is `mark`: VP8 after its descriptor, H.264
        // after its NAL header (an IDR slice or a non-IDR one).
        auto send = [&](uint8_t mark, bool key) {
            // The H.264 frame is 8 bytes and the VP8 frame 4, the sizes the log lines below
            // report.
            const std::vector<uint8_t> h264 = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), mark, 7, 7};
            const std::vector<uint8_t> frame = {mark, 7, 7, 7};
            // Capture times are mark * 100000 us: mark 2 is 0.2 s, or 18000 on the 90 kHz clock,
            // and mark 3 is 27000.
            if (vp8)
                session.SendVp8Frame(frame.data(), static_cast<int32_t>(frame.size()), mark * 100000, key);
            else
                session.SendH264NalUnit(h264.data(), static_cast<int32_t>(h264.size()), mark * 100000, key);
        };
        auto marks = [&] {
            std::vector<int> seen;
            for (const auto& packet : peer.receivedRtp()) {
                const std::byte* payload = nullptr;
                size_t size = 0;
                // Packets too short to carry a mark are left out.
                if (sessiontest::RtpPayload(packet, payload, size) && size >= 2)
                    seen.push_back(std::to_integer<int>(payload[1]));
            }
            return seen;
        };

        // Polls because the track opens in the background after the connection; the first yes
        // comes from that opening.
        ASSERT_TRUE(testwait::Until(10s, [&] { return session.ConsumeKeyframeRequest(); }))
            << "the track's opening asks for a key frame";
        EXPECT_TRUE(session.ConsumeKeyframeRequest()) << "asked again before any frame went out";
        logs.Clear();
        send(1, false);
        EXPECT_TRUE(session.ConsumeKeyframeRequest()) << "a delta frame does not settle it";
        send(2, true);
        EXPECT_FALSE(session.ConsumeKeyframeRequest()) << "the key frame went out";
        send(3, false);
        // Each codec's own lines; H.264 numbers them by attempt, VP8 by frame sent.
        const std::vector<std::string> lines =
            vp8 ? std::vector<std::string>{"[QVR-RTP] VP8 Skip: waiting for a key frame (attempt #1)\n",
                                           "[QVR-RTP] VP8 frame #1: 4 bytes, key=1, rtpTs=18000\n",
                                           "[QVR-RTP] VP8 frame #2: 4 bytes, key=0, rtpTs=27000\n"}
                : std::vector<std::string>{"[QVR-RTP] H264 Skip: waiting for a key frame (attempt #1)\n",
                                           "[QVR-RTP] Sent NAL #2: 8 bytes, type=5, key=1, rtpTs=18000\n",
                                           "[QVR-RTP] Sent NAL #3: 8 bytes, type=1, key=0, rtpTs=27000\n"};
        const std::string log = logs.Take();
        size_t at = 0;
        for (const std::string& line : lines) {
            // Each search starts where the previous line was found, so the lines must appear in
            // this order.
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "in\n" << log;
        }
        ASSERT_TRUE(testwait::Until(5s, [&] { return marks().size() >= 2; })) << marks().size();
        // Only marks 2 and 3 reach the peer: the delta frame with mark 1 was held back.
        EXPECT_EQ(marks(), (std::vector<int>{2, 3}));
        // Stamped from the frames' capture times, 0.1 s apart on the 90 kHz clock.
        const auto rtp = peer.receivedRtp();
        ASSERT_GE(rtp.size(), 2u);
        const auto stamp = [](const rtc::binary& p) {
            uint32_t value = 0;
            // Bytes 4 to 7 of the RTP fixed header are the timestamp, big-endian.
            for (size_t i = 4; i < 8; ++i) value = value << 8 | std::to_integer<uint32_t>(p[i]);
            return value;
        };
        EXPECT_EQ(stamp(rtp[1]) - stamp(rtp[0]), 9000u);
        session.Close();
    }
}

TEST_F(Session, CloseWhenIdleAndAfterAnOffer) {
    // Closing a session that never offered, then one with an offer but no answer, must both leave
    // it idle with no peer connection.
    session.Close();
    session.HandleOffer("");
    session.Close();
    EXPECT_FALSE(session.IsActive());
    EXPECT_EQ(session.HandleAnswer("{\"sdp\":\"v=0\"}"), "{\"error\":\"no active peer connection\"}");
    EXPECT_EQ(session.GetPendingIceCandidates(), "[]");
}

}  // namespace
