#pragma once

// Whether one encoded video frame may go out on the session's video track, from what the
// session knows when the frame comes. Both codecs pass the same gate; the session acts on
// the verdict and writes the codec's own line for it.

enum class VideoCodec { H264, Vp8 };

struct VideoSendState {
    bool active = false;  // the connection is up
    bool hasTrack = false;
    bool trackOpen = false;
    VideoCodec offered = VideoCodec::H264;  // the current offer's video section
    bool keyframeOwed = false;              // nothing has been decodable on this track yet
};

struct VideoFrameFacts {
    VideoCodec codec = VideoCodec::H264;
    bool empty = false;
    bool keyframe = false;
};

enum class VideoVerdict { Send, NotActive, NoTrack, TrackNotOpen, Empty, OtherCodec, AwaitingKeyframe };

struct VideoSendDecision {
    VideoVerdict verdict = VideoVerdict::Send;
    bool requestKeyframe = false;  // the next encode is to be a key frame
};

// In this order: not connected, no track, track not open, an empty frame, a frame of the
// other codec, a delta frame while a key frame is owed; otherwise the frame goes out.
VideoSendDecision DecideVideoSend(const VideoSendState& state, const VideoFrameFacts& frame);
