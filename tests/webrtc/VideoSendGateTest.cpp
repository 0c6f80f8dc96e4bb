// Whether a video frame may go out, for both codecs alike.
#include <string>

#include <gtest/gtest.h>

#include "webrtc/VideoSendGate.h"

namespace {

using V = VideoVerdict;
constexpr VideoCodec H264 = VideoCodec::H264;
constexpr VideoCodec Vp8 = VideoCodec::Vp8;

// One decision case: the session state, the frame, and the verdict and key-frame request expected
// back.
struct Row {
    const char* name;
    // The session.
    bool active;
    bool hasTrack;
    bool trackOpen;
    VideoCodec offered;
    // Whether a key frame is owed, so that delta frames must wait for one.
    bool owed;
    // The frame.
    bool empty;
    // A key frame pays what is owed unless it is empty, as the last row shows.
    bool keyframe;
    // The decision.
    V verdict;
    // In these rows, true only when the session is active with a track that is not yet open,
    // whatever the frame.
    bool requestKeyframe;
};

// Each row holds for a frame of either codec when the offer carries that codec.
const Row kRows[] = {
    {"connected, open, nothing owed: a delta frame goes", true, true, true, H264, false, false, false, V::Send, false},
    {"connected, open, nothing owed: a key frame goes", true, true, true, H264, false, false, true, V::Send, false},
    {"a key frame owed: a delta frame waits", true, true, true, H264, true, false, false, V::AwaitingKeyframe, false},
    {"a key frame owed: the key frame goes", true, true, true, H264, true, false, true, V::Send, false},
    {"not connected", false, true, true, H264, false, false, true, V::NotActive, false},
    {"not connected, nothing offered", false, false, false, H264, false, false, true, V::NotActive, false},
    {"not connected, track opening: no request", false, true, false, H264, true, false, false, V::NotActive, false},
    {"connected without a track", true, false, false, H264, false, false, true, V::NoTrack, false},
    {"connected, track opening: a key frame is requested", true, true, false, H264, false, false, false,
     V::TrackNotOpen, true},
    {"connected, track opening, a key frame lost too", true, true, false, H264, true, false, true, V::TrackNotOpen,
     true},
    {"an empty frame while the track opens still asks", true, true, false, H264, false, true, true, V::TrackNotOpen,
     true},
    {"an empty frame", true, true, true, H264, false, true, false, V::Empty, false},
    {"an empty key frame does not pay what is owed", true, true, true, H264, true, true, true, V::Empty, false},
};

// Every row runs once per codec, so any difference between H.264 and VP8 handling fails under a
// trace naming both the codec and the row.
TEST(VideoSendGate, DecidesAlikeForBothCodecs) {
    for (const VideoCodec codec : {H264, Vp8}) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(std::string(codec == Vp8 ? "VP8: " : "H.264: ") + row.name);
            VideoSendState state;
            state.active = row.active;
            state.hasTrack = row.hasTrack;
            state.trackOpen = row.trackOpen;
            // The offer is set to the loop's codec and the frame below carries the same codec, so
            // each row here is a matching-codec case; mismatches are checked in the next test.
            state.offered = codec;
            state.keyframeOwed = row.owed;
            // The frame is described by its codec, whether it is empty and whether it is a key
            // frame.
            const VideoSendDecision decision = DecideVideoSend(state, {codec, row.empty, row.keyframe});
            EXPECT_EQ(decision.verdict, row.verdict);
            EXPECT_EQ(decision.requestKeyframe, row.requestKeyframe);
        }
    }
}

// A frame of the codec that the current offer does not carry never goes out, key frame or
// not; a session not yet ready says so first.
TEST(VideoSendGate, AFrameOfTheOtherCodecStaysHome) {
    // The last row shows that a track still opening is reported before a codec mismatch is.
    const struct {
        const char* name;
        VideoCodec offered;
        VideoCodec frame;
        bool trackOpen;
        bool owed;
        bool keyframe;
        V verdict;
    } rows[] = {
        {"H.264 into a VP8 offer", Vp8, H264, true, false, true, V::OtherCodec},
        {"VP8 into an H.264 offer", H264, Vp8, true, false, true, V::OtherCodec},
        {"a delta of the other codec while owed", H264, Vp8, true, true, false, V::OtherCodec},
        {"the track still opening", Vp8, H264, false, false, true, V::TrackNotOpen},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VideoSendState state;
        state.active = true;
        state.hasTrack = true;
        state.trackOpen = row.trackOpen;
        state.offered = row.offered;
        state.keyframeOwed = row.owed;
        // Frames here are never empty, so an Empty verdict cannot hide the codec check.
        EXPECT_EQ(DecideVideoSend(state, {row.frame, false, row.keyframe}).verdict, row.verdict);
    }
}

}  // namespace
