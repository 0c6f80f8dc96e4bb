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

// Window and display-region capture through the platform's screen capture service.
// A start blocks for at most two waits of 5 s, a stop for at most 3 s.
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
    bool StartSCK(uint32_t windowId, int32_t fps, int32_t width, int32_t height);
    bool StartSCKRegion(const CaptureRegion& region, int32_t fps, int32_t width, int32_t height);
    // Output, stream and start of either path; a start that fails leaves nothing behind.
    bool SetupAndStartStream(sc::ContentFilterPtr newFilter, sc::StreamConfigurationPtr newConfiguration);
    void StopSCK();
    void ReleaseStream();

    // Start, StartRegion, SetAudioCallback, Stop and the destructor reach the source from
    // several threads; they take turns here. Deliveries never take it.
    std::mutex operationMutex;
    std::atomic<bool> capturing{false};
    // The fields below are the operations' own, under operationMutex.
    FrameCallback frameCallback;
    AudioCallback audioCallback;
    std::shared_ptr<sc::Stream> stream;
    std::shared_ptr<QVRStreamOutput> output;
    sc::ContentFilterPtr filter;
    sc::StreamConfigurationPtr configuration;
};
