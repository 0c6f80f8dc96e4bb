/*
 * Tests rtc::Description in both directions. Offers are built in code and written to SDP text, and
 * the resulting lines are checked section by section. SDP text from a browser, from hand-made
 * variants and from malformed input is parsed, and the parsed fields are checked. A written offer
 * is parsed back and written again to show the round trip gives the same text. Copies and media
 * index checks are covered as well.
 */
#include "rtc/Description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

using rtc::Description;

// Splits on eol and drops the separators. A trailing eol adds no empty last line: "a\r\nb\r\n"
// gives {"a", "b"}. Empty lines in the middle are kept.
std::vector<std::string> Lines(const std::string& sdp, const std::string& eol = "\r\n") {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < sdp.size()) {
        size_t end = sdp.find(eol, begin);
        if (end == std::string::npos) end = sdp.size();
        lines.push_back(sdp.substr(begin, end - begin));
        // When no eol remains, end is the string's size, so begin passes the end and the loop
        // stops.
        begin = end + eol.size();
    }
    return lines;
}

// Index of the first line equal to `line` at or after `from`, or -1.
int Find(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[static_cast<size_t>(i)] == line) return i;
    return -1;
}

// Builds a video section (VP8 or H264 on payload 96) and an optional Opus audio section, plus a
// data section on SCTP port 5000. The ICE credentials, trickle, fingerprint and one host candidate
// are set at session level.
Description MakeOffer(bool withAudio, bool vp8) {
    Description offer("", Description::Type::Offer);
    Description::Video video("video", Description::Direction::SendOnly);
    if (vp8)
        video.addVP8Codec(96);
    else
        video.addH264Codec(96);
    video.addSSRC(1111, "qvr-video", "qvr-stream", "qvr-video");
    offer.addMedia(video);
    if (withAudio) {
        Description::Audio audio("audio", Description::Direction::SendOnly);
        audio.addOpusCodec(111);
        audio.addSSRC(2222, "qvr-audio", "qvr-stream", "qvr-audio");
        offer.addMedia(audio);
    }
    Description::Application app("data");
    app.setSctpPort(5000);
    app.setMaxMessageSize(262144);
    offer.addMedia(app);
    offer.setIceAttributes("ufrA", "passwordpasswordpassword");
    offer.setIceOptions({"trickle"});
    offer.setFingerprint({"sha-256", "AB:CD:EF:01"});
    // The candidate is added without a mid. The tests below expect it to end up in the first
    // bundled section.
    offer.addCandidate(rtc::Candidate("candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host"));
    return offer;
}

TEST(DescriptionWriter, OfferCarriesEverySectionAndTransportLine) {
    const auto lines = Lines(std::string(MakeOffer(true, false)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "v=0");
    // The group line lists the mids in the order the sections were added.
    EXPECT_GE(Find(lines, "a=group:BUNDLE video audio data"), 0);

    // Each section's index is found from its exact m= line, and the order video, audio, data is
    // required.
    const int video = Find(lines, "m=video 9 UDP/TLS/RTP/SAVPF 96");
    const int audio = Find(lines, "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    const int data = Find(lines, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    ASSERT_GE(video, 0);
    ASSERT_GT(audio, video);
    ASSERT_GT(data, audio);

    // Lines every section must carry, looked up between its m= line and the next.
    struct Section {
        int begin, end;
        std::vector<std::string> expected;
    };
    // The ICE and fingerprint lines are expected in both the video and the data section, so the
    // writer repeats them per section instead of only at session level.
    const std::vector<Section> sections = {
        {video, audio,
         {"a=mid:video", "a=sendonly", "a=rtcp-mux", "a=rtpmap:96 H264/90000", "a=rtcp-fb:96 nack",
          "a=rtcp-fb:96 nack pli",
          "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
          "a=msid:qvr-stream qvr-video", "a=ssrc:1111 cname:qvr-video", "a=ssrc:1111 msid:qvr-stream qvr-video",
          "a=ice-ufrag:ufrA", "a=ice-pwd:passwordpasswordpassword", "a=ice-options:trickle",
          "a=fingerprint:sha-256 AB:CD:EF:01", "a=setup:actpass",
          "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host"}},
        {audio, data,
         {"a=mid:audio", "a=sendonly", "a=rtpmap:111 opus/48000/2",
          "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
          "a=ssrc:2222 cname:qvr-audio", "a=ssrc:2222 msid:qvr-stream qvr-audio", "a=setup:actpass"}},
        {data, static_cast<int>(lines.size()),
         {"a=mid:data", "a=sctp-port:5000", "a=max-message-size:262144", "a=ice-ufrag:ufrA",
          "a=fingerprint:sha-256 AB:CD:EF:01", "a=setup:actpass"}},
    };
    for (const auto& section : sections) {
        // The body runs from the section's m= line up to, but not including, the next section's m=
        // line.
        const std::vector<std::string> body(lines.begin() + section.begin, lines.begin() + section.end);
        for (const auto& line : section.expected) EXPECT_GE(Find(body, line), 0) << "missing " << line;
    }
    // The candidate belongs to the first bundled section only.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("a=candidate:", 0) == 0; }),
              1);
}

TEST(DescriptionWriter, CodecChoiceAndAudioSwitch) {
    const auto vp8 = Lines(std::string(MakeOffer(false, true)));
    EXPECT_GE(Find(vp8, "a=rtpmap:96 VP8/90000"), 0);
    // VP8 gets no fmtp line for payload 96, unlike H264.
    EXPECT_EQ(std::count_if(vp8.begin(), vp8.end(), [](const std::string& l) { return l.rfind("a=fmtp:96", 0) == 0; }),
              0);
    EXPECT_EQ(Find(vp8, "m=audio 9 UDP/TLS/RTP/SAVPF 111"), -1);
    // With audio left out, BUNDLE lists only the remaining two mids.
    EXPECT_GE(Find(vp8, "a=group:BUNDLE video data"), 0);
}

TEST(DescriptionWriter, OfferReadsBackAsWritten) {
    const Description offer = MakeOffer(true, false);
    // The offer is written with CRLF and with LF line ends, and each form must parse to the same
    // content.
    for (const char* eol : {"\r\n", "\n"}) {
        const Description parsed(offer.generateSdp(eol), "offer");
        EXPECT_EQ(parsed.type(), Description::Type::Offer);
        EXPECT_EQ(parsed.iceUfrag(), "ufrA");
        EXPECT_EQ(parsed.icePwd(), "passwordpasswordpassword");
        ASSERT_TRUE(parsed.fingerprint());
        EXPECT_EQ(parsed.fingerprint()->value, "AB:CD:EF:01");
        EXPECT_EQ(parsed.role(), Description::Role::ActPass);
        ASSERT_EQ(parsed.mediaCount(), 3);
        const auto* video = std::get<const Description::Media*>(parsed.media(0));
        EXPECT_EQ(video->mid(), "video");
        EXPECT_EQ(video->direction(), Description::Direction::SendOnly);
        ASSERT_TRUE(video->rtpMap(96));
        EXPECT_EQ(video->rtpMap(96)->format, "H264");
        EXPECT_EQ(video->getSSRCs(), std::vector<uint32_t>{1111});
        EXPECT_EQ(video->ssrcs()[0].cname, "qvr-video");
        const auto* audio = std::get<const Description::Media*>(parsed.media(1));
        EXPECT_EQ(audio->rtpMap(111)->encParams, "2");
        ASSERT_TRUE(parsed.application());
        EXPECT_EQ(parsed.application()->sctpPort(), 5000);
        EXPECT_EQ(parsed.application()->maxMessageSize(), 262144u);
        ASSERT_EQ(parsed.candidates().size(), 1u);
        // The candidate, written without a mid, reads back with the first section's mid.
        EXPECT_EQ(parsed.candidates()[0].mid(), "video");
        // Writing the parsed offer must give byte for byte the same text as the original offer.
        EXPECT_EQ(parsed.generateSdp(eol), offer.generateSdp(eol));
    }
}

TEST(DescriptionWriter, CopiesDoNotShareSections) {
    Description offer = MakeOffer(false, false);
    // Changing a section of the copy must not touch the original, so copies do not share sections.
    Description copy = offer;
    std::get<Description::Media*>(copy.media(0))->setDirection(Description::Direction::Inactive);
    EXPECT_EQ(std::get<Description::Media*>(offer.media(0))->direction(), Description::Direction::SendOnly);
}

// A browser's answer to an offer with video, audio and data, as one would send it.
const char* kAnswer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video audio data\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Zx9q\r\n"
    "a=ice-pwd:Qm3hWn0sLr5n8PbKc2YvTt1u\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 0f:1E:2d:3C:4b:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0\r\n"
    "a=setup:active\r\n"
    "a=mid:video\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Zx9q\r\n"
    "a=ice-pwd:Qm3hWn0sLr5n8PbKc2YvTt1u\r\n"
    "a=setup:active\r\n"
    "a=mid:audio\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Zx9q\r\n"
    "a=ice-pwd:Qm3hWn0sLr5n8PbKc2YvTt1u\r\n"
    "a=setup:active\r\n"
    "a=mid:data\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 51000 typ host generation 0\r\n"
    "a=candidate:bad\r\n";

// The answer uses setup:active, a mixed-case fingerprint, an rtcp-rsize attribute and one
// unreadable candidate.
TEST(DescriptionParser, BrowserAnswer) {
    const Description answer(kAnswer, Description::Type::Answer);
    EXPECT_EQ(answer.typeString(), "answer");
    EXPECT_EQ(answer.iceUfrag(), "Zx9q");
    EXPECT_EQ(answer.icePwd(), "Qm3hWn0sLr5n8PbKc2YvTt1u");
    ASSERT_TRUE(answer.fingerprint());
    EXPECT_EQ(answer.fingerprint()->algorithm, "sha-256");
    // The fingerprint hex reads back in upper case, while the given text mixed cases.
    EXPECT_EQ(answer.fingerprint()->value,
              "0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0");
    EXPECT_EQ(answer.role(), Description::Role::Active);
    ASSERT_EQ(answer.mediaCount(), 3);
    const auto* video = std::get<const Description::Media*>(answer.media(0));
    EXPECT_EQ(video->mid(), "video");
    EXPECT_EQ(video->direction(), Description::Direction::RecvOnly);
    EXPECT_FALSE(video->isRemoved());
    // Both rtcp-fb lines for payload 96 are collected in order on its rtpmap entry.
    EXPECT_EQ(video->rtpMap(96)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));
    EXPECT_NE(std::find(video->attributes().begin(), video->attributes().end(), "rtcp-rsize"),
              video->attributes().end());
    // The unreadable candidate is skipped, the good one kept with its section.
    ASSERT_EQ(answer.candidates().size(), 1u);
    // The good candidate follows the data section's a=candidate line, so it takes mid "data".
    EXPECT_EQ(answer.candidates()[0].mid(), "data");
    EXPECT_EQ(answer.candidates()[0].port(), 51000);
    EXPECT_TRUE(answer.hasMid("audio"));
    // bundleMid() is the first mid of the BUNDLE group.
    EXPECT_EQ(answer.bundleMid(), "video");
}

TEST(DescriptionParser, VariantsOfValidInput) {
    struct Case {
        const char* name;
        std::string sdp;
        const char* ufrag;
        Description::Role role;
        bool firstRemoved;
    };
    // LF-only header shared by the variants.
    const std::string head = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n";
    const std::string creds = "a=ice-ufrag:u1\na=ice-pwd:p1\na=fingerprint:sha-256 AA:BB\n";
    // The variants cover credentials at session or media level, a section rejected with port 0, no
    // setup line (role ActPass), and blank lines with trailing spaces.
    const Case cases[] = {
        {"LF only, credentials at session level", head + creds + "a=setup:passive\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\n",
         "u1", Description::Role::Passive, false},
        {"credentials at media level", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\n" + creds + "a=setup:active\n",
         "u1", Description::Role::Active, false},
        {"rejected section", head + creds + "m=video 0 UDP/TLS/RTP/SAVPF 96\na=mid:0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:1\n",
         "u1", Description::Role::ActPass, true},
        {"no setup keeps the given role", head + creds + "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:0\n", "u1",
         Description::Role::ActPass, false},
        {"blank lines and trailing spaces", head + "\r\n" + creds + "m=video 9 UDP/TLS/RTP/SAVPF 96  \r\na=mid:0\r\n\r\n",
         "u1", Description::Role::ActPass, false},
    };
    for (const auto& c : cases) {
        const Description d(c.sdp, Description::Type::Answer);
        EXPECT_EQ(d.iceUfrag(), c.ufrag) << c.name;
        EXPECT_EQ(d.role(), c.role) << c.name;
        ASSERT_GE(d.mediaCount(), 1) << c.name;
        // media(0) holds either a media or an application section, so std::visit reads isRemoved()
        // from whichever it is.
        EXPECT_EQ(std::visit([](auto* e) { return e->isRemoved(); }, d.media(0)), c.firstRemoved) << c.name;
    }
}

// Each input must be refused with an rtc::Error. The text check requires a real message, not an
// empty one.
TEST(DescriptionParser, MalformedInputThrowsWithAText) {
    const std::string head = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n";
    const std::pair<const char*, std::string> cases[] = {
        {"garbage", "this is not sdp"},
        {"no version line", "o=- 1 1 IN IP4 0.0.0.0\ns=-\n"},
        {"line without '='", head + "m video\n"},
        {"bad media line", head + "m=video\n"},
        {"bad media port", head + "m=video http UDP/TLS/RTP/SAVPF 96\n"},
        {"bad fingerprint", head + "a=fingerprint:sha-256 not-hex\n"},
        {"fingerprint without value", head + "a=fingerprint:sha-256\n"},
        {"bad setup", head + "a=setup:sideways\n"},
        {"binary junk", std::string("v=0\n\x01\x02\x03", 7)},
        {"media id used twice", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:x\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:x\n"},
    };
    for (const auto& [name, sdp] : cases) {
        try {
            Description d(sdp, Description::Type::Answer);
            ADD_FAILURE() << name << ": accepted";
        } catch (const rtc::Error& e) {
            // More than ten characters shows the error explains itself.
            EXPECT_GT(std::string(e.what()).size(), 10u) << name;
        }
    }
}

TEST(DescriptionParser, MediaIndexOutOfRangeThrows) {
    Description d(kAnswer, Description::Type::Answer);
    // kAnswer has three sections, so valid indices are 0..2, and 3 and -1 must both throw.
    EXPECT_THROW(d.media(3), rtc::Error);
    EXPECT_THROW(d.media(-1), rtc::Error);
}

}  // namespace
