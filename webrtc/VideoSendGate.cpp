#include "webrtc/VideoSendGate.h"

VideoSendDecision DecideVideoSend(const VideoSendState& state, const VideoFrameFacts& frame) {
    if (!state.active) return {VideoVerdict::NotActive, false};
    if (!state.hasTrack) return {VideoVerdict::NoTrack, false};
    // Connected while the track is still opening: whatever the track carries first must be
    // a key frame, and this frame is lost.
    if (!state.trackOpen) return {VideoVerdict::TrackNotOpen, true};
    // Nothing to send; flagged as a key frame, it must not settle the one owed either.
    if (frame.empty) return {VideoVerdict::Empty, false};
    // The browser would read it under the offered codec's payload type.
    if (frame.codec != state.offered) return {VideoVerdict::OtherCodec, false};
    // Nothing before a key frame can be decoded.
    if (state.keyframeOwed && !frame.keyframe) return {VideoVerdict::AwaitingKeyframe, false};
    return {VideoVerdict::Send, false};
}
