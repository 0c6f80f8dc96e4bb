#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/VideoSendGate.h"

namespace rtc {
class PeerConnection;
class Track;
class DataChannel;
class RtpPacketizationConfig;
class RtcpSrReporter;
}  // namespace rtc

// The one WebRTC peer session: makes the offer, takes the browser's answer and
// candidates, sends encoded video and audio on send-only tracks and carries messages
// both ways on the data channel "input".
class WebRtcSession {
public:
    WebRtcSession();
    ~WebRtcSession();
    WebRtcSession(const WebRtcSession&) = delete;
    WebRtcSession& operator=(const WebRtcSession&) = delete;

    // Signaling; each returns its JSON reply.
    std::string HandleOffer(const std::string& body);
    std::string HandleAnswer(const std::string& body);
    std::string AddIceCandidate(const std::string& body);
    std::string GetPendingIceCandidates();

    // Receives every non-empty message of "input" and every text message of a channel
    // the browser opens, on the transport's threads, with no session lock held.
    void SetInputCallback(std::function<void(const std::string&)> callback);
    void Close();

    // Media and messages.
    void SendH264NalUnit(const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe);
    void SendVp8Frame(const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe);
    void SendAudioPcm(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate,
                      int64_t timestampUs);
    bool SendDataChannelMessage(const std::string& text);
    bool IsActive() const { return active; }
    // True when the next encode is to be a key frame: once per request, and on every call
    // from the moment the video track opens (or the connection comes up again) until a
    // key frame has been handed to the open track while connected, so that frames encoded
    // before the session turns active cannot use up the browser's first key frame. Until
    // then the video sends drop frames that are not key frames: the browser could not
    // decode them.
    bool ConsumeKeyframeRequest() { return keyframeRequested.exchange(false) || keyframeOwed; }

    // The session's JSON string reader: the value of the first "key":"..." with its
    // backslash escapes decoded; empty when there is none.
    static std::string ExtractString(const std::string& json, const std::string& key);
    // Whether a video sender report is due: more than a second of media time since the
    // last one (RTP time stamps wrap, so the difference is taken modulo 2^32).
    static bool VideoReportDue(const rtc::RtpPacketizationConfig& config, uint32_t lastReportedTimestamp);

    // Written by the core; read by the next offer.
    std::atomic<bool> audioEnabled{true};
    std::atomic<int32_t> videoCodec{0};       // 1 VP8, anything else H.264
    std::vector<std::string> iceServers;       // replaced only under sessionMutex
    std::mutex sessionMutex;                   // the signaling lock

private:
    // One offer's Opus encoder and the RTP time of its first buffer.
    struct AudioEncoding;
    // The references one media send works with, copied together under mediaMutex so that
    // a send never sees half of an offer or a teardown.
    struct VideoSend;
    struct AudioSend;

    // Closing a peer connection does not wait for a handler that is already running, so
    // every handler passes this gate, which it co-owns: the destructor shuts it and waits,
    // bounded, for the handlers inside; one that arrives later leaves without touching
    // the session.
    struct HandlerGate;

    // Each closed line of one offer's channel, tracks and connection is written once: by
    // the handler when the browser or the connection ends them, or by TearDown, since a
    // local close runs no handler.
    struct ClosedLines;
    template <typename F>
    auto Guarded(F handler);
    VideoSend TakeVideo() const;
    AudioSend TakeAudio() const;

    void SetupPeerConnection();
    void AddMediaTracks();
    void TearDown();
    void DeliverInput(const std::string& text);
    // The one video path of both codecs: the gate's verdict, then the send.
    void SendVideo(VideoCodec codec, const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe);
    void SetVideoTimestamp(const VideoSend& video, int64_t timestampUs, uint32_t& relative);

    std::mutex candidateMutex;
    std::shared_ptr<rtc::PeerConnection> peerConnection;    // under sessionMutex
    // The media members are written under sessionMutex and mediaMutex together: signaling
    // reads them under the one, the media sends under the other.
    std::shared_ptr<rtc::Track> videoTrack;
    std::shared_ptr<rtc::Track> audioTrack;
    std::shared_ptr<rtc::DataChannel> dataChannel;          // under sessionMutex
    std::shared_ptr<rtc::RtpPacketizationConfig> videoRtpConfig;
    std::shared_ptr<rtc::RtpPacketizationConfig> audioRtpConfig;
    std::shared_ptr<rtc::RtcpSrReporter> videoSrReporter;
    std::shared_ptr<rtc::RtcpSrReporter> audioSrReporter;
    VideoCodec offeredCodec = VideoCodec::H264;             // of the current offer's video section
    std::shared_ptr<AudioEncoding> audioEncoding;           // null without an audio track
    std::mutex inputMutex;                                  // guards inputCallback only
    std::function<void(const std::string&)> inputCallback;
    std::vector<std::string> pendingCandidates;             // under candidateMutex
    std::atomic<bool> active{false};
    std::atomic<bool> keyframeRequested{false};
    std::atomic<bool> keyframeOwed{false};  // no key frame has reached the browser yet
    uint32_t videoSsrc;
    uint32_t audioSsrc;
    std::atomic<int64_t> sendAttempts{0};
    std::atomic<int64_t> framesSent{0};
    std::atomic<int64_t> sendErrors{0};
    std::atomic<int64_t> audioPacketsSent{0};
    std::atomic<int64_t> codecMismatches{0};

    mutable std::mutex mediaMutex;                          // see the media members
    std::shared_ptr<HandlerGate> gate;
    std::shared_ptr<ClosedLines> closedLines;               // of the current offer; under sessionMutex
};
