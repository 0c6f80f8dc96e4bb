#include "platform/ScreenCapture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/Desktop.h"
#include "platform/PixelBuffer.h"
#include "platform/internal/Clock.h"
#include "platform/internal/DesktopModel.h"
#include "platform/internal/Media.h"
#include "platform/internal/Renderer.h"
#include "platform/internal/Service.h"

namespace sc {

using cf::internal::Ref;
using dispatch::internal::TimePoint;
using Duration = TimePoint::duration;

namespace {

constexpr const char* kErrorDomain = "ScreenCapture";
constexpr int32_t kAudioFramesPerBuffer = 1024;
// Undelivered buffers a lane keeps: the newest frame only, about a second of audio.
constexpr size_t kVideoBacklog = 1;
constexpr size_t kAudioBacklog = 48;

ns::ErrorPtr MakeError(int64_t code, std::string text) {
    return std::make_shared<ns::Error>(kErrorDomain, code, std::move(text));
}

cm::Time HostTime(TimePoint at) {
    return cm::TimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                        1000000000);
}

}  // namespace

Window::Window(cg::WindowID id, cg::Rect frame, int32_t ownerPid)
    : id_(id), frame_(frame), ownerPid_(ownerPid) {}

Display::Display(cg::DisplayID id, cg::Rect frame) : id_(id), frame_(frame) {}

ShareableContent::ShareableContent(std::vector<WindowPtr> windows, std::vector<DisplayPtr> displays)
    : windows_(std::move(windows)), displays_(std::move(displays)) {}

void ShareableContent::GetWithCompletionHandler(CompletionHandler handler) {
    if (!handler) return;
    const desktop::Faults faults = desktop::CurrentFaults();
    std::shared_ptr<ShareableContent> content;
    ns::ErrorPtr error;
    if (faults.shareableContentError) {
        error = MakeError(1, "The shareable content is not available.");
    } else {
        std::vector<WindowPtr> windows;
        std::vector<DisplayPtr> displays;
        if (!faults.shareableContentEmpty) {
            for (const auto& w : desktop::internal::SnapshotWindows())
                windows.push_back(std::make_shared<Window>(w.id, w.spec.bounds, w.spec.pid));
            for (const auto& d : desktop::internal::SnapshotDisplays())
                displays.push_back(std::make_shared<Display>(d.id, d.frame));
        }
        content = std::make_shared<ShareableContent>(std::move(windows), std::move(displays));
    }
    dispatch::internal::RunAfter(faults.contentHandlerDelay,
                                 [handler = std::move(handler), content, error] { handler(content, error); });
}

std::shared_ptr<ContentFilter> ContentFilter::CreateWithDesktopIndependentWindow(WindowPtr window) {
    if (!window) return nullptr;
    auto filter = std::make_shared<ContentFilter>();
    filter->window_ = std::move(window);
    return filter;
}

std::shared_ptr<ContentFilter> ContentFilter::CreateWithDisplay(DisplayPtr display,
                                                                std::vector<WindowPtr> excludingWindows) {
    if (!display) return nullptr;
    auto filter = std::make_shared<ContentFilter>();
    filter->display_ = std::move(display);
    filter->excluded_ = std::move(excludingWindows);
    return filter;
}

namespace {

// Delivers one output's buffers of one type through its queue, one at a time and in
// order, dropping the oldest when the output falls behind.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    Lane(std::shared_ptr<StreamOutput> output, OutputType type, dispatch::QueueRef queue,
         std::weak_ptr<Stream> stream)
        : output_(std::move(output)),
          type_(type),
          queue_(std::move(queue)),
          stream_(std::move(stream)),
          backlog_(type == OutputType::Screen ? kVideoBacklog : kAudioBacklog) {}

    OutputType type() const { return type_; }

    void push(Ref<const cm::SampleBuffer> sample) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return;
        if (pending_.size() >= backlog_) pending_.pop_front();
        pending_.push_back(std::move(sample));
        if (scheduled_) return;
        scheduled_ = true;
        dispatch::Async(queue_, [self = shared_from_this()] { self->drain(); });
    }

    // No buffer is handed out after this; one being delivered may still finish.
    void close() {
        std::deque<Ref<const cm::SampleBuffer>> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        dropped.swap(pending_);
    }

    // Returns once no delivery is under way (on another thread than the caller's).
    void waitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::thread::id self = std::this_thread::get_id();
        delivered_.wait(lock, [&] { return delivering_ == std::thread::id() || delivering_ == self; });
    }

private:
    void drain() {
        for (;;) {
            Ref<const cm::SampleBuffer> sample;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!open_ || pending_.empty()) {
                    scheduled_ = false;
                    return;
                }
                sample = std::move(pending_.front());
                pending_.pop_front();
                delivering_ = std::this_thread::get_id();
            }
            if (std::shared_ptr<Stream> stream = stream_.lock())
                output_->StreamDidOutputSampleBuffer(*stream, sample.get(), type_);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                delivering_ = std::thread::id();
            }
            delivered_.notify_all();
        }
    }

    const std::shared_ptr<StreamOutput> output_;
    const OutputType type_;
    const dispatch::QueueRef queue_;
    const std::weak_ptr<Stream> stream_;
    const size_t backlog_;
    std::mutex mutex_;
    std::deque<Ref<const cm::SampleBuffer>> pending_;  // guarded by mutex_
    bool scheduled_ = false;                           // guarded by mutex_
    bool open_ = true;                                 // guarded by mutex_
    std::thread::id delivering_;                       // guarded by mutex_
    std::condition_variable delivered_;
};

}  // namespace

// Renders the stream's frames and audio on a thread of its own and feeds the lanes.
class Stream::Engine {
public:
    Engine(ContentFilterPtr filter, StreamConfigurationPtr configuration)
        : filter_(std::move(filter)), configuration_(std::move(configuration)) {}

    ~Engine() { stop(); }

    bool addOutput(std::shared_ptr<Lane> lane) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || stopped_) return false;
        lanes_.push_back(std::move(lane));
        return true;
    }

    ns::ErrorPtr start() {
        // Held throughout: the fields set here belong to the thread started at the end.
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || stopped_) return MakeError(8, "A stream starts only once.");
        const StreamConfiguration& c = *configuration_;
        if (c.PixelFormat() != cv::kPixelFormat32BGRA)
            return MakeError(2, "The pixel format is not supported.");
        if (c.Width() < 0 || c.Height() < 0) return MakeError(3, "The output size is not valid.");
        if (c.CapturesAudio() && (c.SampleRate() <= 0 || c.ChannelCount() <= 0 || c.ChannelCount() > 8))
            return MakeError(4, "The audio format is not supported.");
        cg::Size natural;
        if (filter_->IndependentWindow()) {
            const auto window = desktop::internal::FindWindow(filter_->IndependentWindow()->WindowID());
            if (!window) return MakeError(5, "The window is no longer available.");
            natural = window->spec.bounds.size;
        } else {
            const auto displays = desktop::internal::SnapshotDisplays();
            const cg::DisplayID id = filter_->TargetDisplay()->DisplayID();
            auto it =
                std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == id; });
            if (it == displays.end()) return MakeError(6, "The display is no longer available.");
            display_ = *it;
            natural = c.SourceRect().size.width > 0 && c.SourceRect().size.height > 0 ? c.SourceRect().size
                                                                                      : display_.frame.size;
            for (const auto& w : filter_->ExcludedWindows()) excluded_.push_back(w->WindowID());
        }
        width_ = c.Width() > 0 ? c.Width() : std::max(1, int(natural.width));
        height_ = c.Height() > 0 ? c.Height() : std::max(1, int(natural.height));
        const double interval = cm::TimeGetSeconds(c.MinimumFrameInterval());
        frameInterval_ = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(interval > 0 ? interval : 1.0 / 60));
        if (desktop::CurrentFaults().streamStartError) return MakeError(7, "The stream failed to start.");

        running_ = true;
        // On the caller's thread, so that the clock knows of the stream once it has started.
        sleeper_ = std::make_unique<dispatch::internal::Sleeper>(dispatch::internal::CurrentClock(), mutex_, wake_);
        thread_ = std::thread([this, sleeper = sleeper_.get()] { run(*sleeper); });
        return nullptr;
    }

    // Ends the thread and closes the lanes; true when the stream was running. It does
    // not wait for a delivery under way, which may wait for the caller.
    bool stop() {
        std::thread thread;
        std::unique_ptr<dispatch::internal::Sleeper> sleeper;
        std::vector<std::shared_ptr<Lane>> lanes;
        bool wasRunning;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wasRunning = running_;
            running_ = false;
            stopped_ = true;
            thread = std::move(thread_);
            sleeper = std::move(sleeper_);
            lanes = lanes_;
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
        sleeper.reset();
        for (auto& lane : lanes) lane->close();
        return wasRunning;
    }

    std::vector<std::shared_ptr<Lane>> lanes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lanes_;
    }

private:
    void run(dispatch::internal::Sleeper& clock) {
        std::vector<std::shared_ptr<Lane>> video, audio;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& lane : lanes_)
                (lane->type() == OutputType::Screen ? video : audio).push_back(lane);
        }
        const StreamConfiguration& c = *configuration_;
        const bool withAudio = c.CapturesAudio() && !audio.empty();
        const TimePoint begin = clock.Now();
        TimePoint nextFrame = begin;
        int64_t audioFrames = 0;
        const auto audioTime = [&](int64_t frames) {
            return begin + std::chrono::duration_cast<Duration>(
                               std::chrono::duration<double>(double(frames) / c.SampleRate()));
        };

        std::unique_lock<std::mutex> lock(mutex_);
        while (running_) {
            lock.unlock();
            const TimePoint now = clock.Now();
            if (now >= nextFrame) {
                // Frames are captured on the ticks of the interval; a late tick is not made
                // up for, so frames never come closer together than the interval.
                if (!video.empty()) produceFrame(video, nextFrame);
                const auto ticks = (now - begin) / frameInterval_ + 1;
                nextFrame = begin + ticks * frameInterval_;
            }
            while (withAudio && audioTime(audioFrames + kAudioFramesPerBuffer) <= now) {
                produceAudio(audio, audioFrames, audioTime(audioFrames));
                audioFrames += kAudioFramesPerBuffer;
            }
            TimePoint wakeAt = nextFrame;
            if (withAudio) wakeAt = std::min(wakeAt, audioTime(audioFrames + kAudioFramesPerBuffer));
            lock.lock();
            clock.WaitUntil(lock, wakeAt, [&] { return !running_; });
        }
    }

    void produceFrame(const std::vector<std::shared_ptr<Lane>>& lanes, TimePoint at) {
        cv::PixelBufferRef pixels = nullptr;
        if (cv::PixelBufferCreate(size_t(width_), size_t(height_), cv::kPixelFormat32BGRA, nullptr,
                                  &pixels) != cf::kStatusOk)
            return;
        Ref<cv::PixelBuffer> image(pixels);
        const int64_t timeUs =
            std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        cv::PixelBufferLockBaseAddress(pixels, 0);
        uint8_t* base = cv::PixelBufferGetBaseAddress(pixels);
        const int stride = int(cv::PixelBufferGetBytesPerRow(pixels));
        bool rendered = true;
        if (filter_->IndependentWindow()) {
            rendered = internal::RenderWindow(filter_->IndependentWindow()->WindowID(), base, stride, width_,
                                              height_, timeUs, scratch_);
        } else {
            const StreamConfiguration& c = *configuration_;
            internal::RenderDisplay(display_, c.SourceRect(), excluded_, c.DestinationRect(), base, stride,
                                    width_, height_, timeUs, scratch_);
        }
        cv::PixelBufferUnlockBaseAddress(pixels, 0);
        // A closed window shows nothing more.
        if (!rendered) return;
        cm::SampleBufferRef sample = nullptr;
        if (cm::SampleBufferCreateForImageBuffer(pixels, HostTime(at), &sample) != cf::kStatusOk) return;
        Ref<const cm::SampleBuffer> owned(static_cast<const cm::SampleBuffer*>(sample));
        for (const auto& lane : lanes) lane->push(owned);
    }

    void produceAudio(const std::vector<std::shared_ptr<Lane>>& lanes, int64_t firstFrame,
                      TimePoint at) {
        const StreamConfiguration& c = *configuration_;
        const int32_t channels = c.ChannelCount();
        samples_.assign(size_t(kAudioFramesPerBuffer) * size_t(channels), 0.0f);
        if (desktop::AudioSignal signal = desktop::internal::CurrentAudio())
            signal(firstFrame, kAudioFramesPerBuffer, channels, c.SampleRate(), samples_.data());
        if (!audioFormat_) {
            cm::AudioStreamBasicDescription asbd;
            asbd.sampleRate = c.SampleRate();
            asbd.formatID = cm::kAudioFormatLinearPCM;
            asbd.formatFlags = cm::kAudioFormatFlagIsFloat | cm::kAudioFormatFlagIsPacked;
            asbd.bytesPerFrame = asbd.bytesPerPacket = uint32_t(4 * channels);
            asbd.framesPerPacket = 1;
            asbd.channelsPerFrame = uint32_t(channels);
            asbd.bitsPerChannel = 32;
            cm::FormatDescriptionRef made = nullptr;
            if (cm::AudioFormatDescriptionCreate(asbd, &made) != cf::kStatusOk) return;
            audioFormat_ = Ref<const cm::FormatDescription>(static_cast<const cm::FormatDescription*>(made));
        }
        Ref<const cm::BlockBuffer> block(static_cast<const cm::BlockBuffer*>(
            cm::BlockBufferCreateWithData(samples_.data(), samples_.size() * sizeof(float))));
        cm::SampleBufferRef sample = nullptr;
        if (cm::SampleBufferCreate(block.get(), audioFormat_.get(), kAudioFramesPerBuffer, HostTime(at),
                                   nullptr, &sample) != cf::kStatusOk)
            return;
        Ref<const cm::SampleBuffer> owned(static_cast<const cm::SampleBuffer*>(sample));
        for (const auto& lane : lanes) lane->push(owned);
    }

    const ContentFilterPtr filter_;
    const StreamConfigurationPtr configuration_;
    // Fixed by start(), then read by the stream's thread only:
    desktop::internal::DisplayState display_;
    std::vector<cg::WindowID> excluded_;
    int width_ = 0;
    int height_ = 0;
    Duration frameInterval_{};
    // The stream's thread only:
    internal::Scratch scratch_;
    std::vector<float> samples_;
    Ref<const cm::FormatDescription> audioFormat_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Lane>> lanes_;  // guarded by mutex_
    bool running_ = false;                      // guarded by mutex_
    bool stopped_ = false;                      // guarded by mutex_
    std::thread thread_;                        // guarded by mutex_
    // The stream's time while it runs; guarded by mutex_, used by the stream's thread.
    std::unique_ptr<dispatch::internal::Sleeper> sleeper_;
};

std::shared_ptr<Stream> Stream::Create(ContentFilterPtr filter, StreamConfigurationPtr configuration) {
    if (!filter || !configuration) return nullptr;
    std::shared_ptr<Stream> stream(new Stream());
    // A copy: later changes of the caller's configuration do not reach the stream.
    stream->engine_ =
        std::make_shared<Engine>(std::move(filter), std::make_shared<StreamConfiguration>(*configuration));
    return stream;
}

Stream::~Stream() {
    engine_->stop();
}

bool Stream::AddStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                             dispatch::QueueRef sampleHandlerQueue, ns::ErrorPtr* error) {
    ns::ErrorPtr failure;
    const desktop::Faults faults = desktop::CurrentFaults();
    if (!output || !sampleHandlerQueue || (type != OutputType::Screen && type != OutputType::Audio))
        failure = MakeError(10, "The stream output is not valid.");
    else if (type == OutputType::Screen && faults.screenOutputRegistrationFails)
        failure = MakeError(11, "The screen output could not be added.");
    else if (type == OutputType::Audio && faults.audioOutputRegistrationFails)
        failure = MakeError(12, "The audio output could not be added.");
    else if (!engine_->addOutput(std::make_shared<Lane>(std::move(output), type,
                                                        std::move(sampleHandlerQueue), weak_from_this())))
        failure = MakeError(13, "Outputs are added before the stream starts.");
    if (failure && error != nullptr) *error = failure;
    return failure == nullptr;
}

void Stream::StartCapture(CompletionHandler handler) {
    ns::ErrorPtr error = engine_->start();
    if (handler)
        dispatch::internal::RunAfter(desktop::CurrentFaults().startHandlerDelay,
                                     [handler = std::move(handler), error] { handler(error); });
}

void Stream::StopCapture(CompletionHandler handler) {
    ns::ErrorPtr error = engine_->stop() ? nullptr : MakeError(9, "The stream is not running.");
    if (!handler) return;
    // The handler follows the last delivery, without holding up the caller meanwhile.
    dispatch::internal::RunAfter(desktop::CurrentFaults().stopHandlerDelay,
                                 [handler = std::move(handler), error, lanes = engine_->lanes()] {
                                     for (const auto& lane : lanes) lane->waitIdle();
                                     handler(error);
                                 });
}

}  // namespace sc
