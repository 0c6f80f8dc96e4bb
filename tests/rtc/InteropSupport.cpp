/*
 * Produces synthetic test media and sends it over a peer connection. Each call to H264Source::next
 * fills an I420 picture with a moving pattern and encodes it with openh264, and each call to
 * OpusSource::next encodes 20 ms of a stereo sine tone. MediaSender builds its video and audio
 * tracks, each with a packetizer, sender-report and NACK chain, in its constructor. start() then
 * runs a thread that paces frames, sets each config's RTP timestamp before sending and flags
 * sender reports about once a second, until stop() joins it. The JSON helpers pull values out of
 * flat JSON text by plain string search, without a parser.
 */
#include "tests/rtc/InteropSupport.h"

#include <fcntl.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "json/JsonText.h"

namespace rtctest {

using namespace std::chrono_literals;

// The picture buffer holds the Y plane plus two quarter-size chroma planes. At 640x360 that is
// 230400 + 2 × 57600 = 345600 bytes, which equals width*height*3/2.
H264Source::H264Source(int width, int height, int fps) : mWidth(width), mHeight(height) {
    if (WelsCreateSVCEncoder(&mEncoder) != 0 || !mEncoder) throw std::runtime_error("openh264 unavailable");
    SEncParamBase param{};
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.fMaxFrameRate = static_cast<float>(fps);
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = 800000;
    if (mEncoder->Initialize(&param) != 0) throw std::runtime_error("openh264 set-up failed");
    int format = videoFormatI420;
    mEncoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    mPicture.resize(static_cast<size_t>(width * height * 3 / 2));
}

H264Source::~H264Source() {
    if (mEncoder) {
        mEncoder->Uninitialize();
        WelsDestroySVCEncoder(mEncoder);
    }
}

rtc::binary H264Source::next() {
    // A diagonal gradient that slides, with chroma bands, so every frame differs.
    unsigned char* y = mPicture.data();
    // u starts after the full-size luma plane and v after the quarter-size u plane, matching the
    // width/2 chroma strides set below.
    unsigned char* u = y + mWidth * mHeight;
    unsigned char* v = u + mWidth * mHeight / 4;
    for (int row = 0; row < mHeight; ++row)
        for (int col = 0; col < mWidth; ++col) y[row * mWidth + col] = static_cast<unsigned char>(row + col + 4 * mFrame);
    for (int row = 0; row < mHeight / 2; ++row)
        for (int col = 0; col < mWidth / 2; ++col) {
            u[row * mWidth / 2 + col] = static_cast<unsigned char>(128 + 60 * std::sin((col + mFrame) / 20.0));
            v[row * mWidth / 2 + col] = static_cast<unsigned char>(128 + 60 * std::cos(row / 15.0));
        }
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = mWidth;
    picture.iPicHeight = mHeight;
    picture.iStride[0] = mWidth;
    picture.iStride[1] = picture.iStride[2] = mWidth / 2;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    // Timestamps advance by 33 per frame, matching the 33 ms video pacing in MediaSender::run.
    picture.uiTimeStamp = mFrame * 33;
    // Key frames now and then: loss recovery here does not depend on picture-loss requests.
    if (mFrame % 60 == 0) mEncoder->ForceIntraFrame(true);
    ++mFrame;
    SFrameBSInfo info{};
    // An encoder error or a skipped frame yields an empty buffer, which run() does not send.
    if (mEncoder->EncodeFrame(&picture, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return {};
    rtc::binary out;
    // The NAL units of all layers are concatenated. Within a layer they lie back to back from
    // pBsBuf, so the summed NAL lengths give that layer's byte count.
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        size_t size = 0;
        for (int n = 0; n < l.iNalCount; ++n) size += static_cast<size_t>(l.pNalLengthInByte[n]);
        auto* begin = reinterpret_cast<const std::byte*>(l.pBsBuf);
        out.insert(out.end(), begin, begin + size);
    }
    return out;
}

OpusSource::OpusSource() {
    int error = 0;
    // 48 kHz stereo matches the 48000 clock rate given to the audio packetizer and config in
    // MediaSender.
    mEncoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus unavailable");
}

OpusSource::~OpusSource() { opus_encoder_destroy(mEncoder); }

rtc::binary OpusSource::next() {
    // 960 samples per channel at 48 kHz are 20 ms. pcm interleaves left and right, so it holds
    // 1920 values.
    constexpr int kFrames = 960;
    opus_int16 pcm[kFrames * 2];
    for (int i = 0; i < kFrames; ++i, ++mSample) {
        // mSample persists across calls, so the 440 Hz phase carries on without a jump between
        // packets. The amplitude of 12000 stays within int16 range.
        auto s = static_cast<opus_int16>(12000 * std::sin(2 * M_PI * 440.0 * mSample / 48000.0));
        pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    // 4000 bytes is the output capacity passed to opus_encode. A negative result, meaning an
    // error, yields an empty buffer.
    unsigned char packet[4000];
    int size = opus_encode(mEncoder, pcm, kFrames, packet, sizeof packet);
    if (size < 0) return {};
    auto* begin = reinterpret_cast<const std::byte*>(packet);
    return rtc::binary(begin, begin + size);
}

// These callbacks may run on library threads. The state goes into an atomic, and candidates are
// appended under mMutex, the same lock localCandidates() takes when it copies them.
MediaSender::MediaSender() {
    pc.onStateChange([this](rtc::PeerConnection::State state) { mState = static_cast<int>(state); });
    pc.onLocalCandidate([this](rtc::Candidate candidate) {
        std::lock_guard lock(mMutex);
        mCandidates.push_back(std::move(candidate));
    });

    rtc::Description::Video videoDesc("video", rtc::Description::Direction::SendOnly);
    videoDesc.addH264Codec(96);
    videoDesc.addSSRC(kVideoSsrc, "test-video", "test-stream", "test-video");
    video = pc.addTrack(videoDesc);
    // The config, shared by packetizer and reporter, holds the SSRC, payload type 96 and the 90
    // kHz clock. run() writes its timestamp before each send. Packets are cut at 1220 bytes, and
    // the NACK responder is given 512.
    mVideoConfig = std::make_shared<rtc::RtpPacketizationConfig>(kVideoSsrc, "test-video", 96, 90000);
    auto videoPacketizer = std::make_shared<rtc::H264RtpPacketizer>(
        rtc::H264RtpPacketizer::Separator::LongStartSequence, mVideoConfig, 1220);
    mVideoReporter = std::make_shared<rtc::RtcpSrReporter>(mVideoConfig);
    videoPacketizer->addToChain(mVideoReporter);
    videoPacketizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    video->setMediaHandler(videoPacketizer);

    rtc::Description::Audio audioDesc("audio", rtc::Description::Direction::SendOnly);
    audioDesc.addOpusCodec(111);
    audioDesc.addSSRC(kAudioSsrc, "test-audio", "test-stream", "test-audio");
    audio = pc.addTrack(audioDesc);
    mAudioConfig = std::make_shared<rtc::RtpPacketizationConfig>(kAudioSsrc, "test-audio", 111, 48000);
    auto audioPacketizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(mAudioConfig);
    mAudioReporter = std::make_shared<rtc::RtcpSrReporter>(mAudioConfig);
    audioPacketizer->addToChain(mAudioReporter);
    audioPacketizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    audio->setMediaHandler(audioPacketizer);
}

// stop() comes first, so the sending thread, which uses the tracks, is joined before the
// connection is closed.
MediaSender::~MediaSender() {
    stop();
    pc.close();
}

std::vector<rtc::Candidate> MediaSender::localCandidates() {
    std::lock_guard lock(mMutex);
    return mCandidates;
}

// Polls every 10 ms. The final check after the loop catches a state reached during the last sleep.
bool MediaSender::waitState(rtc::PeerConnection::State state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mState == static_cast<int>(state)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return mState == static_cast<int>(state);
}

// start() must not be called again before stop(): assigning over a joinable std::thread calls
// std::terminate.
void MediaSender::start() {
    mStop = false;
    mThread = std::thread([this] { run(); });
}

void MediaSender::stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

// Video every 33 ms and audio every 20 ms run on fixed deadlines that advance by their period, so
// late wakeups do not add up to drift. Sender reports are requested first at 500 ms and then every
// second.
void MediaSender::run() {
    H264Source h264(kWidth, kHeight, 30);
    OpusSource opus;
    auto begin = std::chrono::steady_clock::now();
    auto nextVideo = begin;
    auto nextAudio = begin;
    auto nextReport = begin + 500ms;
    long audioFrames = 0;
    while (!mStop) {
        auto now = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(now - begin).count();
        if (now >= nextVideo) {
            nextVideo += 33ms;
            rtc::binary frame = h264.next();
            if (!frame.empty() && video->isOpen()) {
                // Video timestamps come from the wall-clock time since start at the config's clock
                // rate. For example, 1 s at 90 kHz adds 90000.
                mVideoConfig->timestamp = mVideoConfig->startTimestamp + mVideoConfig->secondsToTimestamp(seconds);
                if (video->send(frame)) ++mVideoFrames;
            }
        }
        if (now >= nextAudio) {
            nextAudio += 20ms;
            rtc::binary frame = opus.next();
            // Audio timestamps count frames instead: each adds 960 ticks, even when the frame is
            // empty or the track is closed, so the audio clock keeps pace with real time.
            mAudioConfig->timestamp = mAudioConfig->startTimestamp + static_cast<uint32_t>(960 * audioFrames++);
            if (!frame.empty() && audio->isOpen() && audio->send(frame)) ++mAudioFrames;
        }
        if (now >= nextReport) {
            nextReport += 1s;
            mVideoReporter->setNeedsToReport();
            mAudioReporter->setNeedsToReport();
        }
        // Sleeps until the earlier of the two media deadlines. The report deadline is only checked
        // on those wakeups, so a report can fire up to about 20 ms late.
        std::this_thread::sleep_until(std::min(nextVideo, nextAudio));
    }
}

std::string JsonString(const std::string& text) { return "\"" + json::Escaped(text) + "\""; }

// Finds "key": with no space before the colon, then the next quote. Only \n, \r and \t are
// translated, and any other escaped character is kept as itself. For example, {"a":"x\"y"} gives
// x"y.
std::string JsonStringValue(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    at = json.find('"', at + key.size() + 3);
    if (at == std::string::npos) return {};
    std::string out;
    for (size_t i = at + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < json.size()) {
            char e = json[++i];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
            out += c;
        }
    }
    return out;
}

// strtod starts right after the colon and skips leading spaces. Text there that is not a number
// gives 0, not -1.
double JsonNumber(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace rtctest
