#include "media/MacCapture.h"

#include <cstdint>
#include <string>
#include <utility>

#include "log/Log.h"
#include "media/NumericCast.h"
#include "platform/PixelBuffer.h"

namespace {

constexpr int64_t kContentWaitNs = 5 * dispatch::kNanosecondsPerSecond;
constexpr int64_t kStartWaitNs = 5 * dispatch::kNanosecondsPerSecond;
constexpr int64_t kStopWaitNs = 3 * dispatch::kNanosecondsPerSecond;
constexpr int32_t kDefaultFps = 30;
constexpr int32_t kDefaultWindowWidth = 1920;
constexpr int32_t kDefaultWindowHeight = 1080;
constexpr int32_t kAudioSampleRate = 48000;
constexpr int32_t kAudioChannels = 2;

}  // namespace

class PendingCaptureStart {
public:
    // Makes the wait on `semaphore` end early when the start is ended; false when it has
    // been ended already.
    bool Watch(dispatch::SemaphoreRef semaphore) {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = std::move(semaphore);
        return !ended;
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        if (waiting) dispatch::SemaphoreSignal(waiting);
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

private:
    std::mutex mutex;
    bool ended = false;                // under mutex
    dispatch::SemaphoreRef waiting;    // under mutex: the wait in progress
};

class MacCapture::StartScope {
public:
    explicit StartScope(MacCapture& capture) : capture(capture) {
        std::lock_guard<std::mutex> lock(capture.pendingMutex);
        capture.pendingStart = start;
        // A stop that looked for a start to end before this one was published.
        if (capture.stopsWaiting.load() > 0) start->End();
    }
    ~StartScope() {
        std::lock_guard<std::mutex> lock(capture.pendingMutex);
        capture.pendingStart.reset();
    }
    StartScope(const StartScope&) = delete;
    StartScope& operator=(const StartScope&) = delete;
    PendingCaptureStart& operator*() const { return *start; }

private:
    MacCapture& capture;
    const std::shared_ptr<PendingCaptureStart> start = std::make_shared<PendingCaptureStart>();
};

namespace {

// What a completion handler hands back to the thread that waits for it. The handler owns
// a reference, so a handler that comes after the wait has given up still writes safely.
template <typename Result>
struct Completion {
    dispatch::SemaphoreRef semaphore = dispatch::SemaphoreCreate(0);
    std::mutex mutex;
    Result result{};  // under mutex

    void Finish(Result value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(value);
        }
        dispatch::SemaphoreSignal(semaphore);
    }
    // The result once the handler has run, or the empty value when it has not come within
    // ns or the start was ended meanwhile.
    Result Await(int64_t ns, PendingCaptureStart& start) {
        if (start.Watch(semaphore)) dispatch::SemaphoreWait(semaphore, dispatch::TimeFrom(dispatch::kTimeNow, ns));
        start.Watch(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        Result value = std::exchange(result, Result{});
        return start.Ended() ? Result{} : value;
    }
    // For a stop, which nothing ends early.
    void Await(int64_t ns) { dispatch::SemaphoreWait(semaphore, dispatch::TimeFrom(dispatch::kTimeNow, ns)); }
};

// Asks the service for its shareable content and returns what `pick` chose from it within
// the wait; an error, no content, no answer in time or an ended start all give nothing.
template <typename Ptr, typename Pick>
Ptr PickFromShareableContent(Pick pick, PendingCaptureStart& start) {
    auto completion = std::make_shared<Completion<Ptr>>();
    sc::ShareableContent::GetWithCompletionHandler(
        [completion, pick](std::shared_ptr<sc::ShareableContent> content, ns::ErrorPtr error) {
            Ptr picked;
            if (content && !error) picked = pick(*content);
            completion->Finish(std::move(picked));
        });
    return completion->Await(kContentWaitNs, start);
}

// The settings both paths share; every other one keeps the service's default.
sc::StreamConfigurationPtr NewConfiguration(int32_t fps, int32_t width, int32_t height, bool withAudio) {
    auto configuration = std::make_shared<sc::StreamConfiguration>();
    configuration->SetWidth(width);
    configuration->SetHeight(height);
    configuration->SetMinimumFrameInterval(cm::TimeMake(1, fps > 0 ? fps : kDefaultFps));
    configuration->SetPixelFormat(cv::kPixelFormat32BGRA);
    configuration->SetShowsCursor(false);
    if (withAudio) {
        configuration->SetCapturesAudio(true);
        configuration->SetSampleRate(kAudioSampleRate);
        configuration->SetChannelCount(kAudioChannels);
    }
    return configuration;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

int64_t PresentationTimeUs(cm::SampleBufferRef sample) {
    return SaturatingTruncate<int64_t>(cm::TimeGetSeconds(cm::SampleBufferGetPresentationTimeStamp(sample)) *
                                       1000000.0);
}

}  // namespace

std::unique_ptr<ICaptureSource> CreateCaptureSource() {
    return std::make_unique<MacCapture>();
}

// ---- delivery ---------------------------------------------------------------------------

void QVRStreamOutput::StreamDidOutputSampleBuffer(sc::Stream& /*stream*/, cm::SampleBufferRef sampleBuffer,
                                                  sc::OutputType type) {
    if (type == sc::OutputType::Screen)
        DeliverScreen(sampleBuffer);
    else if (type == sc::OutputType::Audio)
        DeliverAudio(sampleBuffer);
}

void QVRStreamOutput::DeliverScreen(cm::SampleBufferRef sampleBuffer) const {
    if (!videoCallback) return;
    cv::PixelBufferRef image = cm::SampleBufferGetImageBuffer(sampleBuffer);
    if (image == nullptr) return;
    if (cv::PixelBufferLockBaseAddress(image, cv::kLockReadOnly) != cf::kStatusOk) return;
    ICaptureSource::FrameData frame;
    frame.data = cv::PixelBufferGetBaseAddress(image);
    frame.width = static_cast<int32_t>(cv::PixelBufferGetWidth(image));
    frame.height = static_cast<int32_t>(cv::PixelBufferGetHeight(image));
    frame.stride = static_cast<int32_t>(cv::PixelBufferGetBytesPerRow(image));
    frame.timestampUs = PresentationTimeUs(sampleBuffer);
    // The pixels are read in place: the callback is done with them when it returns.
    if (frame.data != nullptr) videoCallback(frame);
    cv::PixelBufferUnlockBaseAddress(image, cv::kLockReadOnly);
}

void QVRStreamOutput::DeliverAudio(cm::SampleBufferRef sampleBuffer) const {
    if (!audioCallback) return;
    cm::BlockBufferRef block = cm::SampleBufferGetDataBuffer(sampleBuffer);
    if (block == nullptr) return;
    size_t total = 0;
    const uint8_t* data = nullptr;
    if (cm::BlockBufferGetDataPointer(block, 0, nullptr, &total, &data) != cf::kStatusOk || data == nullptr ||
        total == 0)
        return;
    const cm::AudioStreamBasicDescription* asbd =
        cm::AudioFormatDescriptionGetStreamBasicDescription(cm::SampleBufferGetFormatDescription(sampleBuffer));
    if (asbd == nullptr) return;

    // The consumer reads frames x channels interleaved 32-bit floats from `samples`: hand
    // on only a buffer that holds them, so that nothing reads past its end.
    const int64_t frames = cm::SampleBufferGetNumSamples(sampleBuffer);
    const uint64_t channels = asbd->channelsPerFrame;
    const bool interleavedFloats = asbd->formatID == cm::kAudioFormatLinearPCM &&
                                   (asbd->formatFlags & cm::kAudioFormatFlagIsFloat) != 0 &&
                                   asbd->bitsPerChannel == 32 &&
                                   ((asbd->formatFlags & cm::kAudioFormatFlagIsNonInterleaved) == 0 || channels == 1);
    if (!interleavedFloats || frames < 0 || frames > INT32_MAX || channels > INT32_MAX) return;
    if (reinterpret_cast<uintptr_t>(data) % alignof(float) != 0) return;
    if (static_cast<uint64_t>(frames) * channels > total / sizeof(float)) return;

    ICaptureSource::AudioData audio;
    audio.samples = reinterpret_cast<const float*>(data);
    audio.frameCount = static_cast<int32_t>(frames);
    audio.channels = static_cast<int32_t>(channels);
    audio.sampleRate = SaturatingTruncate<int32_t>(asbd->sampleRate);
    audio.timestampUs = PresentationTimeUs(sampleBuffer);
    audioCallback(audio);
}

// ---- capture source ---------------------------------------------------------------------

MacCapture::~MacCapture() {
    auto lock = LockEndingStarts();
    capturing.store(false);
    StopSCK();
}

std::unique_lock<std::mutex> MacCapture::LockEndingStarts() {
    // Counted before the look for a start under way, so that a start published after the
    // look sees the stop waiting and ends itself.
    ++stopsWaiting;
    {
        std::lock_guard<std::mutex> pending(pendingMutex);
        if (pendingStart) pendingStart->End();
    }
    std::unique_lock<std::mutex> lock(operationMutex);
    --stopsWaiting;
    return lock;
}

void MacCapture::SetAudioCallback(AudioCallback callback) {
    std::lock_guard<std::mutex> lock(operationMutex);
    audioCallback = std::move(callback);
}

bool MacCapture::Start(uint32_t windowId, int32_t fps, int32_t width, int32_t height, FrameCallback callback) {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (capturing.load()) return false;
    frameCallback = std::move(callback);
    StartScope start(*this);
    if (!StartSCK(windowId, fps, width, height, *start)) {
        qvrlog::Print("[QVR-MacCapture] Failed to start SCK capture for window %u\n", windowId);
        return false;
    }
    capturing.store(true);
    qvrlog::Print("[QVR-MacCapture] SCK capture started for window %u (audio=%s)\n", windowId,
                  OnOff(static_cast<bool>(audioCallback)));
    return true;
}

bool MacCapture::StartSCK(uint32_t windowId, int32_t fps, int32_t width, int32_t height, PendingCaptureStart& start) {
    const sc::WindowPtr window = PickFromShareableContent<sc::WindowPtr>(
        [windowId](const sc::ShareableContent& c) {
            for (const sc::WindowPtr& w : c.Windows())
                if (w && w->WindowID() == windowId) return w;
            return sc::WindowPtr();
        },
        start);
    if (!window) return false;

    sc::ContentFilterPtr newFilter = sc::ContentFilter::CreateWithDesktopIndependentWindow(window);
    const cg::Rect frame = window->Frame();
    int32_t outWidth = width > 0 ? width : SaturatingTruncate<int32_t>(frame.size.width);
    int32_t outHeight = height > 0 ? height : SaturatingTruncate<int32_t>(frame.size.height);
    if (outWidth <= 0) outWidth = kDefaultWindowWidth;
    if (outHeight <= 0) outHeight = kDefaultWindowHeight;

    auto newConfiguration = NewConfiguration(fps, outWidth, outHeight, static_cast<bool>(audioCallback));
    return SetupAndStartStream(std::move(newFilter), std::move(newConfiguration), start);
}

bool MacCapture::StartRegion(const CaptureRegion& region, int32_t fps, int32_t width, int32_t height,
                             FrameCallback callback) {
    std::lock_guard<std::mutex> lock(operationMutex);
    if (capturing.load()) return false;
    frameCallback = std::move(callback);
    StartScope start(*this);
    if (!StartSCKRegion(region, fps, width, height, *start)) {
        qvrlog::Print("[QVR-MacCapture] Failed to start SCK region capture\n");
        return false;
    }
    capturing.store(true);
    qvrlog::Print("[QVR-MacCapture] SCK region capture started (%d,%d %dx%d) audio=%s\n", region.x, region.y,
                  region.width, region.height, OnOff(static_cast<bool>(audioCallback)));
    return true;
}

bool MacCapture::StartSCKRegion(const CaptureRegion& region, int32_t fps, int32_t width, int32_t height,
                                PendingCaptureStart& start) {
    const sc::DisplayPtr display = PickFromShareableContent<sc::DisplayPtr>(
        [](const sc::ShareableContent& c) { return c.Displays().empty() ? sc::DisplayPtr() : c.Displays().front(); },
        start);
    if (!display) {
        qvrlog::Print("[QVR-MacCapture] No display found for region capture\n");
        return false;
    }

    sc::ContentFilterPtr newFilter = sc::ContentFilter::CreateWithDisplay(display, {});
    const int32_t outWidth = width > 0 ? width : region.width;
    const int32_t outHeight = height > 0 ? height : region.height;

    auto newConfiguration = NewConfiguration(fps, outWidth, outHeight, static_cast<bool>(audioCallback));
    newConfiguration->SetSourceRect(cg::RectMake(region.x, region.y, region.width, region.height));
    newConfiguration->SetDestinationRect(cg::RectMake(0, 0, outWidth, outHeight));
    newConfiguration->SetScalesToFit(true);
    return SetupAndStartStream(std::move(newFilter), std::move(newConfiguration), start);
}

bool MacCapture::SetupAndStartStream(sc::ContentFilterPtr newFilter, sc::StreamConfigurationPtr newConfiguration,
                                     PendingCaptureStart& start) {
    filter = std::move(newFilter);
    configuration = std::move(newConfiguration);
    output = std::make_shared<QVRStreamOutput>();
    output->SetVideoCallback(frameCallback);
    output->SetAudioCallback(audioCallback);
    stream = sc::Stream::Create(filter, configuration);
    if (!stream) {
        ReleaseStream();
        return false;
    }

    const dispatch::QueueRef queue = dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive);
    ns::ErrorPtr error;
    if (!stream->AddStreamOutput(output, sc::OutputType::Screen, queue, &error)) {
        ReleaseStream();
        return false;
    }
    if (audioCallback) {
        error = nullptr;
        if (!stream->AddStreamOutput(output, sc::OutputType::Audio, queue, &error))
            qvrlog::Print("[QVR-MacCapture] Audio output registration failed: %s\n",
                          error ? error->LocalizedDescription().c_str() : "");
    }

    auto started = std::make_shared<Completion<bool>>();
    stream->StartCapture([started](ns::ErrorPtr startError) {
        if (startError)
            qvrlog::Print("[QVR-MacCapture] SCStream start error: %s\n", startError->LocalizedDescription().c_str());
        started->Finish(!startError);
    });
    if (started->Await(kStartWaitNs, start)) return true;

    // The start was asked for but not confirmed in time, or a stop ended it: stop it, so
    // that no stream outlives a failed start, also one whose start completes later.
    stream->StopCapture(nullptr);
    ReleaseStream();
    return false;
}

void MacCapture::Stop() {
    auto lock = LockEndingStarts();
    capturing.store(false);
    StopSCK();
}

void MacCapture::StopSCK() {
    if (stream) {
        auto stopped = std::make_shared<Completion<bool>>();
        // The stop's own error is of no interest: after the wait the stream counts as stopped.
        stream->StopCapture([stopped](ns::ErrorPtr) { stopped->Finish(true); });
        stopped->Await(kStopWaitNs);
    }
    ReleaseStream();
    qvrlog::Print("[QVR-MacCapture] Stopped capture\n");
}

void MacCapture::ReleaseStream() {
    // The service keeps the output alive for any delivery it still makes.
    stream.reset();
    output.reset();
    filter.reset();
    configuration.reset();
}
