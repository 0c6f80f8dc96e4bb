#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/AudioRtpPacketizer.h"
#include "rtc/H264RtpPacketizer.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/Track.h"

class ISVCEncoder;
struct OpusEncoder;

namespace rtctest {

// Test video: a moving pattern encoded by openh264 as Annex B access units.
class H264Source {
public:
    H264Source(int width, int height, int fps);
    ~H264Source();
    // The next access unit (4-byte start codes); a key frame every 60 frames.
    rtc::binary next();

private:
    ISVCEncoder* mEncoder = nullptr;
    int mWidth, mHeight;
    int mFrame = 0;
    std::vector<unsigned char> mPicture;
};

// Test audio: a 440 Hz tone encoded by libopus in 20 ms stereo frames at 48 kHz.
class OpusSource {
public:
    OpusSource();
    ~OpusSource();
    rtc::binary next();

private:
    OpusEncoder* mEncoder = nullptr;
    long mSample = 0;
};

// The sending side as the media session builds it: an H.264 video track and an Opus
// audio track, each with packetizer, sender reporter and NACK responder.
class MediaSender {
public:
    static constexpr uint32_t kVideoSsrc = 0x1234567;
    static constexpr uint32_t kAudioSsrc = 0x7654321;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;

    MediaSender();
    ~MediaSender();

    rtc::PeerConnection pc;
    std::shared_ptr<rtc::Track> video;
    std::shared_ptr<rtc::Track> audio;

    // Sends media from a thread of its own until stop(); frames are sent while open.
    void start();
    void stop();
    int videoFramesSent() const { return mVideoFrames; }
    int audioFramesSent() const { return mAudioFrames; }
    // Waits, bounded, for the state.
    bool waitState(rtc::PeerConnection::State state, std::chrono::milliseconds timeout);

    std::vector<rtc::Candidate> localCandidates();

private:
    void run();

    std::shared_ptr<rtc::RtpPacketizationConfig> mVideoConfig;
    std::shared_ptr<rtc::RtpPacketizationConfig> mAudioConfig;
    std::shared_ptr<rtc::RtcpSrReporter> mVideoReporter;
    std::shared_ptr<rtc::RtcpSrReporter> mAudioReporter;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<int> mVideoFrames{0};
    std::atomic<int> mAudioFrames{0};
    std::atomic<int> mState{0};
    std::mutex mMutex;
    std::vector<rtc::Candidate> mCandidates;
};

std::string JsonString(const std::string& text);
// The value of a top-level "key": string in flat JSON, unescaped; empty when absent.
std::string JsonStringValue(const std::string& json, const std::string& key);
// The number after "key": anywhere in the text; -1 when absent.
double JsonNumber(const std::string& json, const std::string& key);

}  // namespace rtctest
