/*
 * Runs one WebRTC peer connection in which this side makes the offer. HandleOffer replaces any
 * earlier connection and returns the offer. The page then supplies the answer through
 * HandleAnswer, adds remote candidates through AddIceCandidate and polls local candidates with
 * GetPendingIceCandidates. Encoded video enters through SendH264NalUnit or SendVp8Frame, goes
 * through DecideVideoSend and is packetized on the track's chain. PCM enters through SendAudioPcm
 * and is Opus-encoded. sessionMutex serializes signaling and teardown, while senders take a
 * snapshot of the tracks under mediaMutex. Library callbacks are wrapped by Guarded, so that none
 * of them runs into a destroyed session.
 */
#include "webrtc/WebRtcSession.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include "json/JsonText.h"
#include "log/Log.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/H264RtpPacketizer.h"
#include "rtc/AudioRtpPacketizer.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/Track.h"
#include "webrtc/OpusAudioEncoder.h"
#include "webrtc/Vp8RtpPacketizer.h"

namespace {

// The same numbers go into the offer's codec lines and into each packetization config, so the RTP
// headers match what the offer declares.
constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 111;
constexpr size_t kNackBufferPackets = 512;
// Passed to the H.264 packetizer as its maximum fragment size.
constexpr size_t kH264MaxFragment = 1220;

// Maps the state's integer value by position in the array. Any value outside 0..5 reads as
// "unknown".
const char* StateName(int state) {
    static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return state >= 0 && state < 6 ? names[state] : "unknown";
}

std::string ErrorReply(const std::string& text) {
    return "{\"error\":\"" + json::Escaped(text) + "\"}";
}

// Logs attempts 1 to 10 and then every hundredth: 100, 200, and so on.
bool ThinnedSkip(int64_t n) { return n <= 10 || n % 100 == 0; }

// The skip lines of each codec, thinned by attempt number; those of a frame of the other
// codec by their own count `mismatch`, since after a codec change every frame is one.
void LogVideoSkip(VideoCodec codec, VideoVerdict verdict, int64_t n, int64_t mismatch, const VideoSendState& state,
                  const rtc::Track* track, int32_t size) {
    // Each H.264 skip has its own line. The no-track line appears only for the first ten attempts,
    // and the codec-mismatch line is thinned by the mismatch count rather than by the attempt
    // number.
    if (codec == VideoCodec::H264) {
        switch (verdict) {
            case VideoVerdict::NotActive:
                if (ThinnedSkip(n)) qvrlog::Print("[QVR-RTP] H264 Skip: not active (attempt #%" PRId64 ")\n", n);
                break;
            case VideoVerdict::NoTrack:
                if (n <= 10) qvrlog::Print("[QVR-RTP] H264 Skip: no video track (attempt #%" PRId64 ")\n", n);
                break;
            case VideoVerdict::TrackNotOpen:
                if (ThinnedSkip(n))
                    qvrlog::Print("[QVR-RTP] H264 Skip: track not open (attempt #%" PRId64 ", active=%d)\n", n,
                                  state.active ? 1 : 0);
                break;
            case VideoVerdict::Empty:
                if (ThinnedSkip(n)) qvrlog::Print("[QVR-RTP] H264 Skip: empty access unit (attempt #%" PRId64 ")\n", n);
                break;
            case VideoVerdict::OtherCodec:
                if (ThinnedSkip(mismatch))
                    qvrlog::Print("[QVR-RTP] H264 Skip: the current offer carries VP8 (attempt #%" PRId64 ")\n", n);
                break;
            case VideoVerdict::AwaitingKeyframe:
                if (ThinnedSkip(n))
                    qvrlog::Print("[QVR-RTP] H264 Skip: waiting for a key frame (attempt #%" PRId64 ")\n", n);
                break;
            case VideoVerdict::Send:
                break;
        }
        return;
    }
    // VP8 thins once, before choosing the line, and folds the first four verdicts into a single
    // state dump.
    if (!ThinnedSkip(verdict == VideoVerdict::OtherCodec ? mismatch : n)) return;
    switch (verdict) {
        case VideoVerdict::NotActive:
        case VideoVerdict::NoTrack:
        case VideoVerdict::TrackNotOpen:
        case VideoVerdict::Empty:
            qvrlog::Print("[QVR-RTP] VP8 Skip: active=%d track=%p open=%d size=%d (attempt #%" PRId64 ")\n",
                          state.active ? 1 : 0, static_cast<const void*>(track), state.trackOpen ? 1 : 0, size, n);
            break;
        case VideoVerdict::OtherCodec:
            qvrlog::Print("[QVR-RTP] VP8 Skip: the current offer carries H.264 (attempt #%" PRId64 ")\n", n);
            break;
        case VideoVerdict::AwaitingKeyframe:
            qvrlog::Print("[QVR-RTP] VP8 Skip: waiting for a key frame (attempt #%" PRId64 ")\n", n);
            break;
        case VideoVerdict::Send:
            break;
    }
}

// Each of these lines is written at most once per offer, by whichever comes first: the library's
// close callback or TearDown.
const char* const kChannelClosedLine = "[QVR-WebRTC] Server DataChannel 'input' closed\n";
const char* const kAudioClosedLine = "[QVR-WebRTC] Audio track CLOSED\n";
const char* const kVideoClosedLine = "[QVR-WebRTC] Video track CLOSED\n";
const char* const kConnectionClosedLine = "[QVR-WebRTC] PeerConnection state: closed (5)\n";

}  // namespace

// Holds one flag per closed line. exchange(true) lets only the first caller on any thread write
// the line. HandleOffer makes a fresh instance, so every offer can log its closings once.
struct WebRtcSession::ClosedLines {
    std::atomic<bool> channel{false};
    std::atomic<bool> audio{false};
    std::atomic<bool> video{false};
    std::atomic<bool> connection{false};

    static void Write(std::atomic<bool>& written, const char* line) {
        if (!written.exchange(true)) qvrlog::Write(line);
    }
};

// Audio is encoded on the capture thread; the lock only guards against a second one.
struct WebRtcSession::AudioEncoding {
    std::mutex mutex;
    OpusAudioEncoder encoder;  // under mutex
    bool started = false;      // under mutex
    // The RTP timestamp of the first buffer's capture time. Every Opus frame is stamped as this
    // value plus its sample offset.
    uint32_t baseTimestamp = 0;  // under mutex
};

// A sender's copy of the video objects, taken under mediaMutex. The shared pointers keep the track
// alive while the frame is being sent, even if TearDown has meanwhile moved it out of the session.
struct WebRtcSession::VideoSend {
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    VideoCodec codec = VideoCodec::H264;
};

struct WebRtcSession::AudioSend {
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    std::shared_ptr<AudioEncoding> encoding;
};

// Counts the handlers running inside the session. Once ShutAndWait has cleared `open`, Enter
// refuses, so no handler starts after the session begins to die.
struct WebRtcSession::HandlerGate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;  // under mutex
    int inside = 0;    // under mutex

    bool Enter() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return false;
        ++inside;
        return true;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --inside;
        }
        idle.notify_all();
    }
    // A handler may be waiting for a lock that the destroying thread holds, so the wait
    // is bounded.
    void ShutAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        open = false;
        idle.wait_for(lock, std::chrono::seconds(1), [this] { return inside == 0; });
    }
};

// The lambda holds its own shared_ptr to the gate, so the gate outlives the session for as long as
// the library keeps the callback. Exit calls Leave even when the handler throws.
template <typename F>
auto WebRtcSession::Guarded(F handler) {
    return [gate = gate, handler = std::move(handler)](auto&&... args) {
        if (!gate->Enter()) return;
        struct Exit {
            HandlerGate& gate;
            ~Exit() { gate.Leave(); }
        } exit{*gate};
        handler(std::forward<decltype(args)>(args)...);
    };
}

// The SSRCs are drawn once per session object and are reused by every later offer.
WebRtcSession::WebRtcSession() : gate(std::make_shared<HandlerGate>()) {
    std::random_device random;
    videoSsrc = random();
    audioSsrc = random();
}

// Tears down under sessionMutex first, and only then shuts the gate and waits for running
// handlers, after the lock is released.
WebRtcSession::~WebRtcSession() {
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        TearDown();
    }
    gate->ShutAndWait();
}

// Copies under mediaMutex so that senders never read the fields while TearDown or AddMediaTracks
// replaces them.
WebRtcSession::VideoSend WebRtcSession::TakeVideo() const {
    std::lock_guard<std::mutex> lock(mediaMutex);
    return {videoTrack, videoRtpConfig, videoSrReporter, offeredCodec};
}

WebRtcSession::AudioSend WebRtcSession::TakeAudio() const {
    std::lock_guard<std::mutex> lock(mediaMutex);
    return {audioTrack, audioRtpConfig, audioSrReporter, audioEncoding};
}

// ---- Signaling ----

std::string WebRtcSession::HandleOffer(const std::string&) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // Any earlier connection is closed first, so each offer starts from reset counters and flags.
    TearDown();
    // This must come before the setup calls, because their close callbacks capture the current
    // closedLines.
    closedLines = std::make_shared<ClosedLines>();
    try {
        SetupPeerConnection();
        AddMediaTracks();

        // The channel is created before the local description, so that the offer includes an
        // application section for it.
        dataChannel = peerConnection->createDataChannel("input", rtc::DataChannelInit{});
        dataChannel->onOpen([] { qvrlog::Print("[QVR-WebRTC] Server DataChannel 'input' opened\n"); });
        dataChannel->onClosed([lines = closedLines] { ClosedLines::Write(lines->channel, kChannelClosedLine); });
        // Binary messages are read as text bytes. Empty messages are dropped before they reach the
        // input callback.
        dataChannel->onMessage(Guarded([this](rtc::message_variant message) {
            std::string text;
            if (auto* bytes = std::get_if<rtc::binary>(&message))
                text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            else
                text = std::get<std::string>(message);
            if (!text.empty()) DeliverInput(text);
        }));

        peerConnection->setLocalDescription(rtc::Description::Type::Offer);
        const auto description = peerConnection->localDescription();
        if (!description) return "{\"error\":\"failed to generate offer\"}";
        const std::string sdp = std::string(*description);
        qvrlog::Print("[QVR-WebRTC] Server offer generated (%zu bytes)\n", sdp.size());
        return "{\"type\":\"offer\",\"sdp\":\"" + json::Escaped(sdp) + "\"}";
    } catch (const std::exception& e) {
        qvrlog::Print("[QVR-WebRTC] HandleOffer error: %s\n", e.what());
        TearDown();
        return ErrorReply(e.what());
    }
}

// Empty ICE entries are skipped. With none left, the connection gathers only local candidates.
void WebRtcSession::SetupPeerConnection() {
    rtc::Configuration config;
    for (const auto& entry : iceServers) {
        if (entry.empty()) continue;
        config.iceServers.emplace_back(entry);
        qvrlog::Print("[QVR-WebRTC] ICE server: %s\n", entry.c_str());
    }
    if (config.iceServers.empty()) qvrlog::Print("[QVR-WebRTC] No ICE servers configured (local-only mode)\n");

    peerConnection = std::make_shared<rtc::PeerConnection>(config);
    // Each local candidate is queued as a JSON object for the page to collect through
    // GetPendingIceCandidates.
    peerConnection->onLocalCandidate(Guarded([this](rtc::Candidate candidate) {
        const std::string object = "{\"candidate\":\"" + json::Escaped(std::string(candidate)) + "\",\"sdpMid\":\"" +
                                   json::Escaped(candidate.mid()) + "\"}";
        std::lock_guard<std::mutex> lock(candidateMutex);
        pendingCandidates.push_back(object);
    }));
    peerConnection->onStateChange(Guarded([this, lines = closedLines](rtc::PeerConnection::State state) {
        using State = rtc::PeerConnection::State;
        const int number = static_cast<int>(state);
        if (state == State::Closed)
            ClosedLines::Write(lines->connection, kConnectionClosedLine);
        else
            qvrlog::Print("[QVR-WebRTC] PeerConnection state: %s (%d)\n", StateName(number), number);
        if (state == State::Connected) {
            const auto track = TakeVideo().track;
            // -1 means no video track, 0 a track that is not open, and 1 an open track.
            const int open = track ? (track->isOpen() ? 1 : 0) : -1;
            // The browser may have lost the picture while the connection was down. Owed
            // before active is set, so that no frame sent from now on precedes the request.
            if (open == 1 && !active) keyframeOwed = true;
            active = true;
            qvrlog::Print("[QVR-WebRTC] Track open=%d, sending enabled\n", open);
        } else if (state == State::Disconnected || state == State::Failed || state == State::Closed) {
            active = false;
        }
    }));
    peerConnection->onDataChannel(Guarded([this](std::shared_ptr<rtc::DataChannel> channel) {
        qvrlog::Print("[QVR-WebRTC] Incoming DataChannel from browser: %s\n", channel->label().c_str());
        channel->onMessage(Guarded([this](rtc::message_variant message) {
            if (auto* text = std::get_if<std::string>(&message)) DeliverInput(*text);
        }));
    }));
}

void WebRtcSession::AddMediaTracks() {
    // A videoCodec of 1 selects VP8, and any other value selects H.264.
    const VideoCodec codec = videoCodec == 1 ? VideoCodec::Vp8 : VideoCodec::H264;

    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    if (codec == VideoCodec::Vp8)
        video.addVP8Codec(kVideoPayloadType);
    else
        video.addH264Codec(kVideoPayloadType,
                           std::string("profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1"));
    video.addSSRC(videoSsrc, std::string("qvr-video"), std::string("qvr-stream"), std::string("qvr-video"));
    // Video runs on a 90000 Hz RTP clock.
    auto videoConfig = std::make_shared<rtc::RtpPacketizationConfig>(videoSsrc, "qvr-video", kVideoPayloadType, 90000);
    std::shared_ptr<rtc::RtpPacketizer> packetizer;
    if (codec == VideoCodec::Vp8)
        packetizer = std::make_shared<Vp8RtpPacketizer>(videoConfig);
    else
        packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::LongStartSequence,
                                                              videoConfig, kH264MaxFragment);
    auto videoReporter = std::make_shared<rtc::RtcpSrReporter>(videoConfig);
    // Chain after the packetizer: the sender-report reporter, then a NACK responder that keeps the
    // last 512 packets for retransmission.
    packetizer->addToChain(videoReporter);
    packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(kNackBufferPackets));
    qvrlog::Print(codec == VideoCodec::Vp8 ? "[QVR-WebRTC] Using VP8 codec with custom packetizer\n"
                                           : "[QVR-WebRTC] Using H.264 codec for video track\n");
    auto addedVideo = peerConnection->addTrack(video);
    addedVideo->setMediaHandler(packetizer);
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        videoTrack = std::move(addedVideo);
        videoRtpConfig = std::move(videoConfig);
        videoSrReporter = std::move(videoReporter);
        offeredCodec = codec;
    }
    // A newly opened track owes a key frame and asks the encoder for one, so that the first frame
    // it carries can be decoded.
    videoTrack->onOpen(Guarded([this] {
        qvrlog::Print("[QVR-WebRTC] Video track OPENED (ready to send) — requesting keyframe\n");
        keyframeOwed = true;
        keyframeRequested = true;
    }));
    videoTrack->onClosed([lines = closedLines] { ClosedLines::Write(lines->video, kVideoClosedLine); });
    videoTrack->onError([](std::string error) { qvrlog::Print("[QVR-WebRTC] Video track ERROR: %s\n", error.c_str()); });

    if (audioEnabled) {
        rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec(kAudioPayloadType);
        audio.addSSRC(audioSsrc, std::string("qvr-audio"), std::string("qvr-stream"), std::string("qvr-audio"));
        auto audioConfig =
            std::make_shared<rtc::RtpPacketizationConfig>(audioSsrc, "qvr-audio", kAudioPayloadType, 48000);
        // Audio packets use the same 48000 Hz clock as the encoder's sample offsets.
        auto audioPacketizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(audioConfig);
        auto audioReporter = std::make_shared<rtc::RtcpSrReporter>(audioConfig);
        audioPacketizer->addToChain(audioReporter);
        audioPacketizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(kNackBufferPackets));
        auto addedAudio = peerConnection->addTrack(audio);
        addedAudio->setMediaHandler(audioPacketizer);
        {
            std::lock_guard<std::mutex> lock(mediaMutex);
            audioTrack = std::move(addedAudio);
            audioRtpConfig = std::move(audioConfig);
            audioSrReporter = std::move(audioReporter);
            audioEncoding = std::make_shared<AudioEncoding>();
        }
        audioTrack->onOpen([] { qvrlog::Print("[QVR-WebRTC] Audio track OPENED\n"); });
        audioTrack->onClosed([lines = closedLines] { ClosedLines::Write(lines->audio, kAudioClosedLine); });
        qvrlog::Print("[QVR-WebRTC] Opus audio track added (SSRC=%u)\n", audioSsrc);
    }
}

// Requires a connection from HandleOffer. Only the first "sdp" string in the body is read.
std::string WebRtcSession::HandleAnswer(const std::string& body) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (!peerConnection) return "{\"error\":\"no active peer connection\"}";
    const std::string sdp = ExtractString(body, "sdp");
    if (sdp.empty()) return "{\"error\":\"missing sdp in answer\"}";
    // A browser's answer is a few kB; the request that carries it may hold up to a MiB.
    constexpr size_t kLoggedSdp = 8192;
    // Large answers are cut in the log. A 10000-byte SDP logs 8192 bytes followed by "[... 1808
    // more bytes]".
    if (sdp.size() <= kLoggedSdp)
        qvrlog::Print("[QVR-WebRTC] Browser answer SDP:\n%s\n", sdp.c_str());
    else
        qvrlog::Print("[QVR-WebRTC] Browser answer SDP:\n%.*s\n[... %zu more bytes]\n", static_cast<int>(kLoggedSdp),
                      sdp.c_str(), sdp.size() - kLoggedSdp);
    try {
        peerConnection->setRemoteDescription(
            rtc::Description(sdp, rtc::Description::Type::Answer, rtc::Description::Role::ActPass));
        const int open = videoTrack ? (videoTrack->isOpen() ? 1 : 0) : -1;
        qvrlog::Print("[QVR-WebRTC] Remote answer applied. Track=%p open=%d, PC state=%d\n",
                      static_cast<void*>(videoTrack.get()), open, static_cast<int>(peerConnection->state()));
        return "{\"status\":\"ok\"}";
    } catch (const std::exception& e) {
        qvrlog::Print("[QVR-WebRTC] HandleAnswer error: %s\n", e.what());
        return ErrorReply(e.what());
    }
}

std::string WebRtcSession::AddIceCandidate(const std::string& body) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (!peerConnection) return "{\"error\":\"no active peer connection\"}";
    const std::string candidate = ExtractString(body, "candidate");
    const std::string mid = ExtractString(body, "sdpMid");
    // An empty candidate is answered with ok and is not passed to the library.
    if (candidate.empty()) return "{\"status\":\"ok\",\"note\":\"empty candidate (end-of-candidates)\"}";
    try {
        peerConnection->addRemoteCandidate(rtc::Candidate(candidate, mid));
        return "{\"status\":\"ok\"}";
    } catch (const std::exception& e) {
        qvrlog::Print("[QVR-WebRTC] AddIceCandidate error: %s\n", e.what());
        return ErrorReply(e.what());
    }
}

// Returns the queued objects as one JSON array, such as "[a,b]" for two, and empties the queue, so
// each candidate is handed out once.
std::string WebRtcSession::GetPendingIceCandidates() {
    std::lock_guard<std::mutex> lock(candidateMutex);
    if (pendingCandidates.empty()) return "[]";
    std::string reply = "[";
    for (size_t i = 0; i < pendingCandidates.size(); ++i) {
        if (i) reply += ",";
        reply += pendingCandidates[i];
    }
    reply += "]";
    pendingCandidates.clear();
    return reply;
}

// Locks in the order sessionMutex, then inputMutex.
void WebRtcSession::SetInputCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    std::lock_guard<std::mutex> input(inputMutex);
    inputCallback = std::move(callback);
}

// The callback is copied under inputMutex but called outside it, so the callback may itself call
// SetInputCallback.
void WebRtcSession::DeliverInput(const std::string& text) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        callback = inputCallback;
    }
    if (callback) callback(text);
}

void WebRtcSession::Close() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    TearDown();
}

// The caller holds sessionMutex. Flags and counters return to zero before anything is closed, so
// senders that run meanwhile see the session as inactive.
void WebRtcSession::TearDown() {
    active = false;
    keyframeRequested = false;
    keyframeOwed = false;
    sendAttempts = 0;
    framesSent = 0;
    sendErrors = 0;
    audioPacketsSent = 0;
    codecMismatches = 0;
    // Out of the senders' sight first; the tracks are closed outside mediaMutex.
    std::shared_ptr<rtc::Track> video;
    std::shared_ptr<rtc::Track> audio;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        videoSrReporter.reset();
        audioSrReporter.reset();
        video = std::move(videoTrack);
        audio = std::move(audioTrack);
        videoRtpConfig.reset();
        audioRtpConfig.reset();
        audioEncoding.reset();
    }
    // The session drops its pointer, but callbacks that captured the same ClosedLines keep their
    // copies. Either side can write a line, and each line is written only once.
    const auto lines = std::exchange(closedLines, nullptr);
    // Close errors are swallowed so that teardown always reaches the peer connection. The closed
    // line is then written if no callback has written it.
    auto closeQuietly = [&lines](auto& object, std::atomic<bool> ClosedLines::*written, const char* line) {
        if (!object) return;
        try {
            object->close();
        } catch (...) {
        }
        object.reset();
        if (lines) ClosedLines::Write((*lines).*written, line);
    };
    closeQuietly(dataChannel, &ClosedLines::channel, kChannelClosedLine);
    closeQuietly(audio, &ClosedLines::audio, kAudioClosedLine);
    closeQuietly(video, &ClosedLines::video, kVideoClosedLine);
    closeQuietly(peerConnection, &ClosedLines::connection, kConnectionClosedLine);
    std::lock_guard<std::mutex> lock(candidateMutex);
    pendingCandidates.clear();
}

// ---- Sending ----

void WebRtcSession::SetVideoTimestamp(const VideoSend& video, int64_t timestampUs, uint32_t& relative) {
    auto& config = *video.config;
    relative = config.secondsToTimestamp(static_cast<double>(timestampUs) / 1000000.0);
    config.timestamp = config.startTimestamp + relative;
    if (video.reporter && VideoReportDue(config, video.reporter->lastReportedTimestamp()))
        video.reporter->setNeedsToReport();
}

// True when more than one second of clock has passed since the last sender report.
bool WebRtcSession::VideoReportDue(const rtc::RtpPacketizationConfig& config, uint32_t lastReportedTimestamp) {
    return config.timestampToSeconds(config.timestamp - lastReportedTimestamp) > 1.0;
}

void WebRtcSession::SendH264NalUnit(const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe) {
    SendVideo(VideoCodec::H264, data, size, timestampUs, keyframe);
}

void WebRtcSession::SendVp8Frame(const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe) {
    SendVideo(VideoCodec::Vp8, data, size, timestampUs, keyframe);
}

void WebRtcSession::SendVideo(VideoCodec codec, const uint8_t* data, int32_t size, int64_t timestampUs, bool keyframe) {
    // Every call is numbered, skipped ones included. These attempt numbers drive the thinning of
    // the logs.
    const int64_t n = ++sendAttempts;
    const VideoSend video = TakeVideo();
    VideoSendState state;
    state.active = active;
    state.hasTrack = video.track != nullptr;
    state.trackOpen = video.track && video.track->isOpen();
    state.offered = video.codec;
    state.keyframeOwed = keyframeOwed;
    // A frame counts as empty when the size is not positive or the pointer is null.
    const VideoSendDecision decision = DecideVideoSend(state, {codec, size <= 0 || !data, keyframe});
    // The key-frame request is raised even though this frame is dropped: TrackNotOpen both drops
    // the frame and asks for a key frame.
    if (decision.requestKeyframe) keyframeRequested = true;
    if (decision.verdict != VideoVerdict::Send) {
        // The mismatch counter moves only on OtherCodec, so its thinning restarts from 1 after a
        // codec change.
        const int64_t mismatch = decision.verdict == VideoVerdict::OtherCodec ? ++codecMismatches : 0;
        LogVideoSkip(codec, decision.verdict, n, mismatch, state, video.track.get(), size);
        return;
    }
    uint32_t relative = 0;
    try {
        SetVideoTimestamp(video, timestampUs, relative);
        const auto* bytes = reinterpret_cast<const std::byte*>(data);
        video.track->send(rtc::binary(bytes, bytes + size));
    } catch (const std::exception& e) {
        const int64_t errors = ++sendErrors;
        if (codec == VideoCodec::H264)
            qvrlog::Print("[QVR-RTP] SendH264NalUnit error #%" PRId64 ": %s\n", errors, e.what());
        else
            qvrlog::Print("[QVR-RTP] SendVp8Frame error: %s\n", e.what());
        return;
    }
    // A key frame settles the debt only once it has actually gone out.
    if (keyframe) keyframeOwed = false;
    const int64_t c = ++framesSent;
    if (codec == VideoCodec::H264) {
        if (n <= 5 || n % 200 == 0) {
            // Byte 4 is the first byte after a four-byte start code, and its low five bits are the
            // H.264 NAL unit type.
            const int type = size >= 5 ? (data[4] & 0x1F) : 0;
            qvrlog::Print("[QVR-RTP] Sent NAL #%" PRId64 ": %d bytes, type=%d, key=%d, rtpTs=%u\n", n, size, type,
                          keyframe ? 1 : 0, relative);
        }
    } else if (c <= 5 || c % 200 == 0) {
        qvrlog::Print("[QVR-RTP] VP8 frame #%" PRId64 ": %d bytes, key=%d, rtpTs=%u\n", c, size, keyframe ? 1 : 0,
                      relative);
    }
}

// Frames are stamped as the base plus their offset. With a base of 1000, the third Opus frame
// (offset 1920) is stamped 2920.
void WebRtcSession::SendAudioPcm(const float* samples, int32_t frames, int32_t channels, int32_t sampleRate,
                                 int64_t timestampUs) {
    // Audio is dropped silently while the connection is down, the track is closed or no audio was
    // offered.
    if (!active) return;
    const AudioSend audio = TakeAudio();
    if (!audio.track || !audio.track->isOpen() || !audio.config || !audio.encoding) return;
    try {
        AudioEncoding& encoding = *audio.encoding;
        std::lock_guard<std::mutex> lock(encoding.mutex);
        auto& config = *audio.config;
        if (!encoding.started) {
            encoding.baseTimestamp = config.secondsToTimestamp(static_cast<double>(timestampUs) / 1000000.0);
            encoding.started = true;
        }
        // A sender report is requested on every buffer, unlike video, which waits a second between
        // reports.
        if (audio.reporter) audio.reporter->setNeedsToReport();
        for (auto& frame : encoding.encoder.Encode(samples, frames, channels, sampleRate)) {
            config.timestamp = encoding.baseTimestamp + frame.sampleOffset;
            audio.track->send(std::move(frame.data));
        }
    } catch (const std::exception& e) {
        qvrlog::Print("[QVR-RTP] Audio send error: %s\n", e.what());
        return;
    }
    // Counts buffers that got through, including those that completed no Opus frame.
    const int64_t c = ++audioPacketsSent;
    if (c == 1 || c % 500 == 0)
        qvrlog::Print("[QVR-RTP] Audio PCM sent #%" PRId64 ": %d frames, %d ch, %d Hz\n", c, frames, channels,
                      sampleRate);
}

bool WebRtcSession::SendDataChannelMessage(const std::string& text) {
    // Holding sessionMutex keeps TearDown from closing the channel while a send is under way.
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (!dataChannel) {
        qvrlog::Print("[QVR-WebRTC] SendDataChannelMessage rejected: dataChannel=null len=%zu\n", text.size());
        return false;
    }
    try {
        if (!dataChannel->isOpen()) {
            qvrlog::Print("[QVR-WebRTC] SendDataChannelMessage: DataChannel exists but NOT open (active=%s len=%zu)\n",
                          active ? "true" : "false", text.size());
            return false;
        }
        dataChannel->send(text);
        return true;
    } catch (const std::exception& e) {
        qvrlog::Print("[QVR-WebRTC] SendDataChannelMessage exception: %s (len=%zu)\n", e.what(), text.size());
        return false;
    }
}
