#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "media/ICaptureSource.h"
#include "platform/ScreenCapture.h"

// Receives one stream's sample buffers on the capture service's queue and hands them on as
// FrameData and AudioData. Its callbacks are copies made before the stream starts and are
// only read afterwards, so a screen and an audio delivery may run at the same time.
class QVRStreamOutput final : public sc::StreamOutput {
public:
    void SetVideoCallback(ICaptureSource::FrameCallback callback) { videoCallback = std::move(callback); }
    void SetAudioCallback(ICaptureSource::AudioCallback callback) { audioCallback = std::move(callback); }

    void StreamDidOutputSampleBuffer(sc::Stream& stream, cm::SampleBufferRef sampleBuffer,
                                     sc::OutputType type) override;

private:
    void DeliverScreen(cm::SampleBufferRef sampleBuffer) const;
    void DeliverAudio(cm::SampleBufferRef sampleBuffer) const;

    ICaptureSource::FrameCallback videoCallback;
    ICaptureSource::AudioCallback audioCallback;
};

// A start under way, which a stop may end: its waits then return at once and it fails.
class PendingCaptureStart;

// Window and display-region capture through the platform's screen capture service.
// A start blocks for at most two waits of 5 s, a stop for at most 3 s: a stop ends a start
// that is still waiting, which then fails, rather than wait behind it.
class MacCapture final : public ICaptureSource {
public:
    MacCapture() = default;
    ~MacCapture() override;
    MacCapture(const MacCapture&) = delete;
    MacCapture& operator=(const MacCapture&) = delete;

    bool Start(uint32_t windowId, int32_t fps, int32_t width, int32_t height,
               FrameCallback frameCallback) override;
    bool StartRegion(const CaptureRegion& region, int32_t fps, int32_t width, int32_t height,
                     FrameCallback frameCallback) override;
    void SetAudioCallback(AudioCallback audioCallback) override;
    void Stop() override;
    bool IsCapturing() const override { return capturing.load(); }

private:
    bool StartSCK(uint32_t windowId, int32_t fps, int32_t width, int32_t height, PendingCaptureStart& start);
    bool StartSCKRegion(const CaptureRegion& region, int32_t fps, int32_t width, int32_t height,
                        PendingCaptureStart& start);
    // Output, stream and start of either path; a start that fails leaves nothing behind.
    bool SetupAndStartStream(sc::ContentFilterPtr newFilter, sc::StreamConfigurationPtr newConfiguration,
                             PendingCaptureStart& start);
    // Publishes the start under way for Stop to end, for the length of a scope.
    class StartScope;
    void StopSCK();
    void ReleaseStream();
    // A start holds operationMutex through waits of up to 10 s; Stop and the destructor end
    // it (and any start that takes the lock before them) rather than wait for it.
    std::unique_lock<std::mutex> LockEndingStarts();

    // Start, StartRegion, SetAudioCallback, Stop and the destructor reach the source from
    // several threads; they take turns here. Deliveries never take it.
    std::mutex operationMutex;
    std::mutex pendingMutex;
    std::shared_ptr<PendingCaptureStart> pendingStart;  // under pendingMutex: the start under way
    std::atomic<int> stopsWaiting{0};  // stops that want operationMutex: a start then ends at once
    std::atomic<bool> capturing{false};
    // The fields below are the operations' own, under operationMutex.
    FrameCallback frameCallback;
    AudioCallback audioCallback;
    std::shared_ptr<sc::Stream> stream;
    std::shared_ptr<QVRStreamOutput> output;
    sc::ContentFilterPtr filter;
    sc::StreamConfigurationPtr configuration;
};
