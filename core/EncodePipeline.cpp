// Codec choice, encoder set-up, the key-frame policy and the two frame paths that feed the
// encoder, and the handling of its output.
#include <chrono>
#include <string>
#include <utility>

#include "core/EncodePolicy.h"
#include "core/HeldLog.h"
#include "core/QivaraServer.h"
#include "log/Log.h"

namespace {

// Nanoseconds on the steady clock; pushed frames are stamped from it and HandleEncodedFrame reads
// it again, so encode latency is measured within one clock.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The choice goes: the preferred codec if it is available, else H.264, else VP8, else none. For
// example, "av1" with both available falls back to H.264. With neither available, encoder becomes
// null, and the capture and push paths then encode nothing.
void QivaraServer::ApplyCodecPreference() {
    std::string preference;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        preference = codecPreference;
    }
    std::unique_ptr<IVideoEncoder> fresh;
    bool vp8 = false;
    if (preference == "vp8" && vp8Available) {
        fresh = CreateVp8Encoder();
        vp8 = true;
        qvrlog::Print("[QVR] Codec selected: VP8 (preference)\n");
    } else if (preference == "h264" && h264Available) {
        fresh = CreateVideoEncoder();
        qvrlog::Print("[QVR] Codec selected: H.264 (preference)\n");
    } else if (h264Available) {
        fresh = CreateVideoEncoder();
        qvrlog::Print("[QVR] Codec selected: H.264 (fallback, preferred %s unavailable)\n", preference.c_str());
    } else if (vp8Available) {
        fresh = CreateVp8Encoder();
        vp8 = true;
        qvrlog::Print("[QVR] Codec selected: VP8 (fallback, H.264 unavailable)\n");
    } else {
        qvrlog::Print("[QVR] No video encoder available!\n");
    }

    std::unique_ptr<IVideoEncoder> old;
    {
        std::lock_guard<std::mutex> lock(encoderMutex);
        old = std::exchange(encoder, std::move(fresh));
        useVp8 = vp8;
        // Zeroing the size makes EncodeLocked call Init on the new encoder at its next frame,
        // since that frame's size differs from 0x0.
        encoderWidth = 0;
        encoderHeight = 0;
    }
    // This runs only after the lock scope has closed, because WireEncoderCallback takes
    // encoderMutex itself and std::mutex is not recursive.
    WireEncoderCallback();
    // Out of the lock nobody else can be inside the old encoder; destroying it waits for
    // an output that its thread is delivering.
    old.reset();
}

void QivaraServer::WireEncoderCallback() {
    // Every output passes the gate first, so once the gate is shut, a delivery from the encoder's
    // own thread no longer reaches HandleEncodedFrame.
    EncodedFrameCallback output = [gate = gate, this](const EncodedFrame& frame) {
        CallGate::Pass pass(*gate);
        if (pass) HandleEncodedFrame(frame);
    };
    std::lock_guard<std::mutex> lock(encoderMutex);
    if (!encoder) return;
    if (useVp8)
        SetVp8EncoderCallback(encoder.get(), std::move(output));
    else
        SetVideoEncoderCallback(encoder.get(), std::move(output));
}

bool QivaraServer::EncoderInitialized() {
    std::lock_guard<std::mutex> lock(encoderMutex);
    return encoder && encoder->IsInitialized();
}

void QivaraServer::ResetStreamCounters() {
    encodeCalls.exchange(0);
    encodeFails.exchange(0);
    nalUnits.exchange(0);
    encodedBytes.exchange(0);
    rtpSent.exchange(0);
    rtpErrors.exchange(0);
    encodeLatencyUs.exchange(0);
    sendUs.exchange(0);
    droppedInputMessages.exchange(0);
    stats.Restart();
}

// ---- Frames in ----

bool QivaraServer::KeyframeDecision(FramePath path) {
    // n starts at 1 and counts every attempt that gets this far. At 15 fps the cadence gives key
    // frames at n = 1, 2, 30, 60, then 150, 225 and so on; 75 is not one, because 75 % 30 is not
    // 0.
    const uint64_t n = encodeCalls.fetch_add(1) + 1;
    // Asked every time, so that a pending request is always used up.
    bool keyframe = webrtc.ConsumeKeyframeRequest();
    if (encode_policy::CadenceWantsKeyframe(n, encode_policy::EffectiveFps(captureFps))) keyframe = true;
    if (path == FramePath::Push) {
        // The compare-exchange lowers the count only while it is positive, and a failed exchange
        // reloads `remaining`. Two concurrent pushes therefore never spend the same forced key
        // frame, and the count never drops below zero.
        int remaining = forceKeyframeCount.load();
        while (remaining > 0 && !forceKeyframeCount.compare_exchange_weak(remaining, remaining - 1)) {
        }
        if (remaining > 0) keyframe = true;
    }
    return keyframe;
}

bool QivaraServer::EncodeLocked(FramePath path, const uint8_t* pixels, int stride, int width, int height,
                                int64_t timestampUs) {
    // This runs on the first frame after a codec change and on every resize. For example,
    // 1920x1080 at 30 fps gives 6220.8, stored as 6220 kbps; at 60 fps it gives 12441.6, which is
    // lowered to 10000.
    if (width != encoderWidth || height != encoderHeight) {
        if (encoder->IsInitialized()) encoder->Shutdown();
        const int fps = encode_policy::EffectiveFps(captureFps);
        const int kbps = encode_policy::BitrateKbps(width, height, fps, baseBitrateKbps);
        encoder->Init(width, height, fps, kbps);
        encoderWidth = width;
        encoderHeight = height;
        actualBitrateKbps = kbps;
        const long long pixelCount = static_cast<long long>(width) * height;
        if (path == FramePath::Capture) {
            qvrlog::Print("[QVR] Encoder init: %dx%d @%dfps bitrate=%dkbps (pixels=%lld)\n", width, height, fps, kbps,
                          pixelCount);
        } else {
            // Only after a re-init on the push path are its next two pushed frames forced to be
            // key frames.
            forceKeyframeCount = 2;
            Log(0, "[QVR-Encoder] Init: %dx%d @%dfps bitrate=%dkbps (base=%dkbps, pixels=%lld)", width, height, fps,
                kbps, baseBitrateKbps, pixelCount);
        }
    }
    // When Init fails, the frame is dropped before KeyframeDecision runs, so neither the cadence
    // count nor a pending key-frame request is used up.
    if (!encoder->IsInitialized()) return false;
    const bool keyframe = KeyframeDecision(path);
    if (encoder->Encode(pixels, stride, width, height, timestampUs, keyframe)) return true;
    // By this point encodeCalls has already counted the attempt, so encodeFails counts only the
    // encoder's refusals.
    ++encodeFails;
    stats.OnDrop();
    return false;
}

void QivaraServer::HandleCapturedFrame(const ICaptureSource::FrameData& frame) {
    ++captureFrames;
    captureWidth = frame.width;
    captureHeight = frame.height;
    // `held` is declared before the lock, so it is destroyed after the lock has been released.
    HeldLog held(*this);
    std::lock_guard<std::mutex> lock(encoderMutex);
    HeldLog::Scope holding(held);
    if (!encoder) return;
    EncodeLocked(FramePath::Capture, frame.data, frame.stride, frame.width, frame.height, frame.timestampUs);
}

bool QivaraServer::PushFrame(const uint8_t* bgra, int width, int height, int stride) {
    if (bgra == nullptr || width <= 0 || height <= 0 || stride <= 0) return false;
    // Each row must hold its pixels: a shorter stride would read past the host's buffer.
    if (static_cast<int64_t>(width) * 4 > stride) return false;
    ++captureFrames;
    captureWidth = width;
    captureHeight = height;
    HeldLog held(*this);
    std::unique_lock<std::mutex> lock(encoderMutex);
    // The lock is dropped because ApplyCodecPreference takes encoderMutex itself. After relocking,
    // the encoder is checked again, since it stays null when no codec is available.
    if (!encoder) {
        lock.unlock();
        ApplyCodecPreference();  // wires the new encoder's output too
        lock.lock();
        if (!encoder) return false;
    }
    HeldLog::Scope holding(held);
    // The time is taken on the steady clock in microseconds, which is what HandleEncodedFrame
    // subtracts from its own reading.
    const int64_t nowUs = SteadyNowNs() / 1000;
    return EncodeLocked(FramePath::Push, bgra, stride, width, height, nowUs);
}

void QivaraServer::HandleCapturedAudio(const ICaptureSource::AudioData& audio) {
    // Audio that arrives without an active session, or with audio disabled, is dropped rather than
    // queued.
    if (!webrtc.IsActive() || !webrtc.audioEnabled) return;
    webrtc.SendAudioPcm(audio.samples, audio.frameCount, audio.channels, audio.sampleRate, audio.timestampUs);
}

ICaptureSource::FrameCallback QivaraServer::CapturedFrameCallback() {
    return [gate = gate, this](const ICaptureSource::FrameData& frame) {
        CallGate::Pass pass(*gate);
        if (pass) HandleCapturedFrame(frame);
    };
}

ICaptureSource::AudioCallback QivaraServer::CapturedAudioCallback() {
    return [gate = gate, this](const ICaptureSource::AudioData& audio) {
        CallGate::Pass pass(*gate);
        if (pass) HandleCapturedAudio(audio);
    };
}

// ---- Frames out ----

void QivaraServer::HandleEncodedFrame(const EncodedFrame& frame) {
    const int64_t outputNs = SteadyNowNs();
    ++nalUnits;
    // A size of zero or less adds nothing to the byte count.
    encodedBytes += frame.size > 0 ? static_cast<uint64_t>(frame.size) : 0;
    // Frames carry the steady clock's time of their capture or push.
    if (const int64_t latencyUs = outputNs / 1000 - frame.timestampUs; latencyUs > 0)
        encodeLatencyUs += static_cast<uint64_t>(latencyUs);
    char line[EncodeStatistics::kLineCapacity];
    // The statistics line is logged only on the calls where OnOutput returns true.
    if (stats.OnOutput(outputNs, frame.size, frame.keyframe, encoderWidth, encoderHeight, line)) Log(0, "%s", line);
    // The counters and statistics above are still updated without an active session; only the send
    // is skipped.
    if (!webrtc.IsActive()) return;
    const int64_t sendNs = SteadyNowNs();
    if (useVp8)
        webrtc.SendVp8Frame(frame.data, frame.size, frame.timestampUs, frame.keyframe);
    else
        webrtc.SendH264NalUnit(frame.data, frame.size, frame.timestampUs, frame.keyframe);
    // This adds each call's send time, truncated to whole microseconds. rtpSent counts frames
    // handed over, not RTP packets.
    sendUs += static_cast<uint64_t>((SteadyNowNs() - sendNs) / 1000);
    ++rtpSent;
}
