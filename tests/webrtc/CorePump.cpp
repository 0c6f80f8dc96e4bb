/*
 * Runs a pacing thread that encodes a synthetic moving picture on a fixed frame clock and, when
 * asked, makes 10 ms stereo sine buffers on a clock of their own, handing both to the session. The
 * constructor picks the VP8 or H.264 encoder, installs a callback that forwards each encoded frame
 * only while the session is active, and starts the thread. The destructor stops and joins the
 * thread before it shuts the encoder down. Key frames are forced by the session's request or by a
 * fixed cadence.
 */
#include "tests/webrtc/CorePump.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace sessiontest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kToneFrames = 480;  // 10 ms at 48 kHz

// The core's bit rate: 0.1 bit per pixel at the frame rate, kept within 4 and 10 Mbit/s.
int BitrateKbps(int width, int height, int fps) {
    // At the default 160x96 and 30 fps this is 30*160*96*0.1/1000 = 46 kbps, raised to the 4000
    // floor; 1920x1080 at 60 fps gives 12441, cut to 10000.
    const int kbps = static_cast<int>(fps * double(width) * height * 0.1 / 1000);
    return std::min(std::max(kbps, 4000), 10000);
}

}  // namespace

CorePump::CorePump(WebRtcSession& session, Options options) : session(session), options(options) {
    encoder = options.vp8 ? CreateVp8Encoder() : CreateVideoEncoder();
    auto send = [this](const EncodedFrame& f) {
        if (!this->session.IsActive()) return;
        if (this->options.vp8)
            this->session.SendVp8Frame(f.data, f.size, f.timestampUs, f.keyframe);
        else
            this->session.SendH264NalUnit(f.data, f.size, f.timestampUs, f.keyframe);
    };
    if (options.vp8)
        SetVp8EncoderCallback(encoder.get(), send);
    else
        SetVideoEncoderCallback(encoder.get(), send);
    thread = std::thread([this] { Run(); });
}

CorePump::~CorePump() {
    // Set before the join so that the loop exits; the thread may still finish one sleep of up to a
    // frame interval first.
    stop = true;
    thread.join();
    // Waits for the H.264 encoder's output thread.
    encoder->Shutdown();
}

void CorePump::Run() {
    if (!encoder->Init(options.width, options.height, options.fps,
                       BitrateKbps(options.width, options.height, options.fps)))
        return;
    const auto start = Clock::now();
    const auto frameInterval = std::chrono::microseconds(1000000 / options.fps);
    const auto toneInterval = std::chrono::milliseconds(10);
    std::vector<float> tone(kToneFrames * 2);
    long sample = 0;
    uint32_t frame = 1;
    long buffers = 0;
    while (!stop) {
        // Deadlines count from the fixed start, not from the last wake-up, so a late wake does not
        // drift either clock; frames start one interval in, tone buffers at once.
        const auto nextFrame = start + frame * frameInterval;
        const auto nextTone = start + buffers * toneInterval;
        const auto next = options.tone ? std::min(nextFrame, nextTone) : nextFrame;
        std::this_thread::sleep_until(next);
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (options.tone && next == nextTone) {
            ++buffers;
            for (int i = 0; i < kToneFrames; ++i, ++sample)
                tone[2 * i] = tone[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * sample / 48000.0));
            if (session.IsActive() && session.audioEnabled) session.SendAudioPcm(tone.data(), kToneFrames, 2, 48000, now);
        }
        if (next == nextFrame) Encode(frame++, now);
    }
}

void CorePump::Encode(uint32_t n, int64_t timestampUs) {
    std::vector<uint8_t> bgra(size_t(options.width) * options.height * 4);
    for (int y = 0; y < options.height; ++y)
        for (int x = 0; x < options.width; ++x) {
            uint8_t* p = &bgra[(size_t(y) * options.width + x) * 4];
            p[0] = static_cast<uint8_t>(x + n);
            p[1] = static_cast<uint8_t>(y * 2);
            p[2] = static_cast<uint8_t>(n * 3);
            p[3] = 255;
        }
    const bool requested = session.ConsumeKeyframeRequest();
    const uint32_t fps = static_cast<uint32_t>(options.fps);
    // At 30 fps the period is 60 up to frame 150 and 150 after it, so the cadence forces frames 1,
    // 2, 60, 120, 300, 450 and so on.
    const uint32_t period = n <= 5 * fps ? 2 * fps : 5 * fps;
    const bool cadence = n < 3 || n % period == 0;
    encoder->Encode(bgra.data(), options.width * 4, options.width, options.height, timestampUs, requested || cadence);
}

}  // namespace sessiontest
