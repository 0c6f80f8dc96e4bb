/*
 * Builds capture streams that render frames and audio from the desktop model and hand them to
 * outputs on dispatch queues. ShareableContent snapshots windows and displays, and ContentFilter
 * picks one window or one display with exclusions. Stream::Create copies the configuration into an
 * Engine, and AddStreamOutput wraps each output in a Lane; this must happen before StartCapture.
 * StartCapture validates the configuration, fixes the frame size and interval, and starts a thread
 * that pushes frames on interval ticks and audio in fixed-size buffers to the lanes. Each lane
 * drains its bounded backlog on its own queue, and StopCapture ends the thread, closes the lanes
 * and defers its handler until any delivery under way has finished.
 */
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

// Domain of every error MakeError builds; the codes 1 to 13 below tell the cases apart.
constexpr const char* kErrorDomain = "ScreenCapture";
// Frames per channel in one audio buffer: at 48000 Hz one buffer spans 1024 / 48000 ≈ 21.3 ms.
constexpr int32_t kAudioFramesPerBuffer = 1024;
// Undelivered buffers a lane keeps: the newest frame only, about a second of audio.
constexpr size_t kVideoBacklog = 1;
// 48 buffers × 1024 frames = 49152 frames, about 1.02 s at the default 48000 Hz.
constexpr size_t kAudioBacklog = 48;
// The displays refresh at 60 Hz: a frame interval shorter than theirs would only capture
// the same picture again.
constexpr double kShortestFrameInterval = 1.0 / 60;

ns::ErrorPtr MakeError(int64_t code, std::string text) {
    return std::make_shared<ns::Error>(kErrorDomain, code, std::move(text));
}

// Points to whole pixels, truncated: at least one and at most what an int holds.
int Side(double points) {
    // Written as a negated >= rather than < so that NaN, failing every comparison, lands here; 0.4
    // and -3 both give 1.
    if (!(points >= 1)) return 1;  // NaN too
    // 1919.7 gives 1919; anything at or above INT32_MAX is clamped to it.
    return points < double(INT32_MAX) ? int(points) : INT32_MAX;
}

// Nanoseconds since the clock's epoch over a timescale of 1e9: 1.5 s becomes value 1500000000.
cm::Time HostTime(TimePoint at) {
    return cm::TimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                        1000000000);
}

}  // namespace

Window::Window(cg::WindowID newId, cg::Rect newFrame, int32_t newOwnerPid)
    : id(newId), frame(newFrame), ownerPid(newOwnerPid) {}

Display::Display(cg::DisplayID newId, cg::Rect newFrame) : id(newId), frame(newFrame) {}

ShareableContent::ShareableContent(std::vector<WindowPtr> newWindows, std::vector<DisplayPtr> newDisplays)
    : windows(std::move(newWindows)), displays(std::move(newDisplays)) {}

void ShareableContent::GetWithCompletionHandler(CompletionHandler handler) {
    // Without a handler there is no one to tell, so no snapshot is taken.
    if (!handler) return;
    // Read once, so the branches below and the handler's delay all see the same switches.
    const desktop::Faults faults = desktop::CurrentFaults();
    std::shared_ptr<ShareableContent> content;
    ns::ErrorPtr error;
    if (faults.shareableContentError) {
        error = MakeError(1, "The shareable content is not available.");
    } else {
        std::vector<WindowPtr> windows;
        std::vector<DisplayPtr> displays;
        // The empty switch still yields a content object, only with no windows or displays, rather
        // than an error.
        if (!faults.shareableContentEmpty) {
            for (const auto& w : desktop::internal::SnapshotWindows())
                windows.push_back(std::make_shared<Window>(w.id, w.spec.bounds, w.spec.pid));
            for (const auto& d : desktop::internal::SnapshotDisplays())
                displays.push_back(std::make_shared<Display>(d.id, d.frame));
        }
        content = std::make_shared<ShareableContent>(std::move(windows), std::move(displays));
    }
    // Exactly one of content and error is set. A zero delay queues the handler on the global pool
    // at once; RunAfter drops work with a negative delay, so then the handler is never called.
    dispatch::internal::RunAfter(faults.contentHandlerDelay,
                                 [handler = std::move(handler), content, error] { handler(content, error); });
}

// Each factory sets exactly one of window and display; Engine::start takes the display branch
// whenever no window is set.
std::shared_ptr<ContentFilter> ContentFilter::CreateWithDesktopIndependentWindow(WindowPtr window) {
    if (!window) return nullptr;
    auto filter = std::make_shared<ContentFilter>();
    filter->window = std::move(window);
    return filter;
}

std::shared_ptr<ContentFilter> ContentFilter::CreateWithDisplay(DisplayPtr display,
                                                                std::vector<WindowPtr> excludingWindows) {
    // The excluded windows are only turned into ids when the stream starts.
    if (!display) return nullptr;
    auto filter = std::make_shared<ContentFilter>();
    filter->display = std::move(display);
    filter->excluded = std::move(excludingWindows);
    return filter;
}

namespace {

// Delivers one output's buffers of one type through its queue, one at a time and in
// order, dropping the oldest when the output falls behind.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    // The stream is held weakly: the Stream owns the engine, which owns the lanes, so a strong
    // reference would keep it alive. The backlog is 1 for screen lanes and 48 for audio lanes.
    Lane(std::shared_ptr<StreamOutput> newOutput, OutputType type, dispatch::QueueRef newQueue,
         std::weak_ptr<Stream> newStream)
        : output(std::move(newOutput)),
          outputType(type),
          queue(std::move(newQueue)),
          stream(std::move(newStream)),
          backlog(type == OutputType::Screen ? kVideoBacklog : kAudioBacklog) {}

    OutputType type() const { return outputType; }

    // With a full backlog the oldest buffer goes; for video a new frame replaces one not yet
    // delivered. At most one drain task is queued at a time; drain clears scheduled when it runs
    // dry, so the next push queues another.
    void push(Ref<const cm::SampleBuffer> sample) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return;
        if (pending.size() >= backlog) pending.pop_front();
        pending.push_back(std::move(sample));
        if (scheduled) return;
        scheduled = true;
        // The task holds the lane alive until it runs, even if the engine has let go of it.
        dispatch::Async(queue, [self = shared_from_this()] { self->drain(); });
    }

    // No buffer is handed out after this; one being delivered may still finish.
    void close() {
        // Declared before the lock, so it is destroyed after the lock is released: the buffers are
        // released outside the mutex.
        std::deque<Ref<const cm::SampleBuffer>> dropped;
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        dropped.swap(pending);
    }

    // Returns once no delivery is under way (on another thread than the caller's).
    void waitIdle() {
        std::unique_lock<std::mutex> lock(mutex);
        const std::thread::id self = std::this_thread::get_id();
        // A default thread id means no delivery. The caller's own id also counts as idle, so a
        // wait from inside a delivery on this thread does not wait for itself.
        delivered.wait(lock, [&] { return delivering == std::thread::id() || delivering == self; });
    }

private:
    // Takes one buffer at a time under the lock and delivers it unlocked, so pushes from the
    // engine's thread are not held up by a slow output. Checking open on each pass makes close()
    // stop further deliveries.
    void drain() {
        for (;;) {
            Ref<const cm::SampleBuffer> sample;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!open || pending.empty()) {
                    scheduled = false;
                    return;
                }
                sample = std::move(pending.front());
                pending.pop_front();
                // Set before the lock is released, so waitIdle cannot miss a delivery about to
                // start.
                delivering = std::this_thread::get_id();
            }
            // Once the Stream is gone, buffers are dropped undelivered; the loop still clears
            // delivering and notifies.
            if (std::shared_ptr<Stream> liveStream = stream.lock())
                output->StreamDidOutputSampleBuffer(*liveStream, sample.get(), outputType);
            {
                std::lock_guard<std::mutex> lock(mutex);
                delivering = std::thread::id();
            }
            delivered.notify_all();
        }
    }

    const std::shared_ptr<StreamOutput> output;
    const OutputType outputType;
    const dispatch::QueueRef queue;
    const std::weak_ptr<Stream> stream;
    const size_t backlog;
    std::mutex mutex;
    std::deque<Ref<const cm::SampleBuffer>> pending;  // guarded by mutex
    bool scheduled = false;                           // guarded by mutex
    bool open = true;                                 // guarded by mutex
    std::thread::id delivering;                       // guarded by mutex
    std::condition_variable delivered;
};

}  // namespace

// Renders the stream's frames and audio on a thread of its own and feeds the lanes.
class Stream::Engine {
public:
    Engine(ContentFilterPtr newFilter, StreamConfigurationPtr newConfiguration)
        : filter(std::move(newFilter)), configuration(std::move(newConfiguration)) {}

    // Also runs after StopCapture; the second stop finds no thread to join and returns false.
    ~Engine() { stop(); }

    // Only before start and never after stop, because run() reads the lane list once.
    bool addOutput(std::shared_ptr<Lane> lane) {
        std::lock_guard<std::mutex> lock(mutex);
        if (running || stopped) return false;
        activeLanes.push_back(std::move(lane));
        return true;
    }

    ns::ErrorPtr start() {
        // Held throughout: the fields set here belong to the thread started at the end.
        std::lock_guard<std::mutex> lock(mutex);
        // A start after stop fails the same way, with code 8.
        if (running || stopped) return MakeError(8, "A stream starts only once.");
        const StreamConfiguration& c = *configuration;
        if (c.PixelFormat() != cv::kPixelFormat32BGRA)
            return MakeError(2, "The pixel format is not supported.");
        // Zero means the natural size below; only negative sizes are refused.
        if (c.Width() < 0 || c.Height() < 0) return MakeError(3, "The output size is not valid.");
        // Channel counts from 1 to 8 are accepted, and only when audio is on.
        if (c.CapturesAudio() && (c.SampleRate() <= 0 || c.ChannelCount() <= 0 || c.ChannelCount() > 8))
            return MakeError(4, "The audio format is not supported.");
        cg::Size natural;
        if (filter->IndependentWindow()) {
            const auto window = desktop::internal::FindWindow(filter->IndependentWindow()->WindowID());
            // The window is looked up again by id, so one closed since the content snapshot fails
            // with code 5.
            if (!window) return MakeError(5, "The window is no longer available.");
            natural = window->spec.bounds.size;
        } else {
            const auto displays = desktop::internal::SnapshotDisplays();
            const cg::DisplayID id = filter->TargetDisplay()->DisplayID();
            auto it =
                std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == id; });
            if (it == displays.end()) return MakeError(6, "The display is no longer available.");
            // Copied once: later changes of the display in the desktop model do not reach this
            // stream.
            display = *it;
            // The source rectangle sets the natural size only when both of its sides are positive;
            // a 0 × 600 source falls back to the display's size.
            natural = c.SourceRect().size.width > 0 && c.SourceRect().size.height > 0 ? c.SourceRect().size
                                                                                      : display.frame.size;
            for (const auto& w : filter->ExcludedWindows()) excluded.push_back(w->WindowID());
        }
        // For a 1440 × 900 display, width 0 gives 1440; width 1280 with height 0 gives 1280 × 900,
        // the natural height untouched.
        width = c.Width() > 0 ? c.Width() : Side(natural.width);
        height = c.Height() > 0 ? c.Height() : Side(natural.height);
        // 1/120 s becomes 1/60 s and 0.5 s stays; zero, negative or NaN intervals fail the
        // comparison and take 1/60 s.
        const double interval = cm::TimeGetSeconds(c.MinimumFrameInterval());
        frameInterval = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(interval > kShortestFrameInterval ? interval : kShortestFrameInterval));
        // Checked last, so an invalid configuration reports its own error first.
        if (desktop::CurrentFaults().streamStartError) return MakeError(7, "The stream failed to start.");

        running = true;
        // On the caller's thread, so that the clock knows of the stream once it has started.
        sleeper = std::make_unique<dispatch::internal::Sleeper>(dispatch::internal::CurrentClock(), mutex, wake);
        // The thread gets the raw sleeper; stop() joins it before releasing the sleeper.
        thread = std::thread([this, sleeper = sleeper.get()] { run(*sleeper); });
        return nullptr;
    }

    // Ends the thread and closes the lanes; true when the stream was running. It does
    // not wait for a delivery under way, which may wait for the caller.
    bool stop() {
        std::thread oldThread;
        std::unique_ptr<dispatch::internal::Sleeper> oldSleeper;
        std::vector<std::shared_ptr<Lane>> lanes;
        bool wasRunning;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wasRunning = running;
            running = false;
            stopped = true;
            // Leaves the member empty, so a later stop skips the join.
            oldThread = std::move(thread);
            oldSleeper = std::move(sleeper);
            lanes = activeLanes;
        }
        wake.notify_all();
        if (oldThread.joinable()) oldThread.join();
        oldSleeper.reset();
        for (auto& lane : lanes) lane->close();
        return wasRunning;
    }

    // A copy, safe to use after the lock is released.
    std::vector<std::shared_ptr<Lane>> lanes() {
        std::lock_guard<std::mutex> lock(mutex);
        return activeLanes;
    }

private:
    void run(dispatch::internal::Sleeper& clock) {
        std::vector<std::shared_ptr<Lane>> video, audio;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& lane : activeLanes)
                (lane->type() == OutputType::Screen ? video : audio).push_back(lane);
        }
        const StreamConfiguration& c = *configuration;
        // Audio lanes get nothing unless the configuration captures audio; the sample rate is then
        // positive, as checked by start.
        const bool withAudio = c.CapturesAudio() && !audio.empty();
        const TimePoint begin = clock.Now();
        TimePoint nextFrame = begin;
        int64_t audioFrames = 0;
        // Time of an audio frame count: at 48000 Hz, frame 1024 falls at begin + 21.33 ms.
        const auto audioTime = [&](int64_t frames) {
            return begin + std::chrono::duration_cast<Duration>(
                               std::chrono::duration<double>(double(frames) / c.SampleRate()));
        };

        std::unique_lock<std::mutex> lock(mutex);
        // The lock is held only for the running check and the wait; rendering runs unlocked.
        while (running) {
            lock.unlock();
            const TimePoint now = clock.Now();
            // The first pass captures at once, since nextFrame starts at begin.
            if (now >= nextFrame) {
                // Frames are captured on the ticks of the interval; a late tick is not made
                // up for, so frames never come closer together than the interval.
                if (!video.empty()) produceFrame(video, nextFrame);
                // Integer division of durations: with a 16.67 ms interval and 40 ms elapsed, ticks
                // = 2 + 1 = 3 and the next frame is due at 50 ms; the ticks at 16.67 and 33.33 ms
                // are skipped.
                const auto ticks = (now - begin) / frameInterval + 1;
                nextFrame = begin + ticks * frameInterval;
            }
            // Audio, unlike frames, catches up: 50 ms in at 48000 Hz, 2400 frames have passed, so
            // buffers ending at 1024 and 2048 are made, and the one ending at 3072 waits.
            while (withAudio && audioTime(audioFrames + kAudioFramesPerBuffer) <= now) {
                produceAudio(audio, audioFrames, audioTime(audioFrames));
                audioFrames += kAudioFramesPerBuffer;
            }
            TimePoint wakeAt = nextFrame;
            // Wakes at whichever comes first, the next frame tick or the end of the next audio
            // buffer.
            if (withAudio) wakeAt = std::min(wakeAt, audioTime(audioFrames + kAudioFramesPerBuffer));
            lock.lock();
            // Returns early once stop() clears running and notifies wake.
            clock.WaitUntil(lock, wakeAt, [&] { return !running; });
        }
    }

    void produceFrame(const std::vector<std::shared_ptr<Lane>>& lanes, TimePoint at) {
        cv::PixelBufferRef pixels = nullptr;
        // When the pixel buffer cannot be made, the frame is skipped without notice.
        if (cv::PixelBufferCreate(size_t(width), size_t(height), cv::kPixelFormat32BGRA, nullptr,
                                  &pixels) != cf::kStatusOk)
            return;
        // Takes ownership, so the pixel buffer is released on every return below.
        Ref<cv::PixelBuffer> image(pixels);
        const int64_t timeUs =
            std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
        // The base address is used only between this lock and the unlock below.
        cv::PixelBufferLockBaseAddress(pixels, 0);
        uint8_t* base = cv::PixelBufferGetBaseAddress(pixels);
        // Renderers get the buffer's own row length rather than width × 4.
        const int stride = int(cv::PixelBufferGetBytesPerRow(pixels));
        bool rendered = true;
        if (filter->IndependentWindow()) {
            rendered = internal::RenderWindow(filter->IndependentWindow()->WindowID(), base, stride, width,
                                              height, timeUs, scratch);
        } else {
            const StreamConfiguration& c = *configuration;
            internal::RenderDisplay(display, c.SourceRect(), excluded, c.DestinationRect(), base, stride,
                                    width, height, timeUs, scratch);
        }
        cv::PixelBufferUnlockBaseAddress(pixels, 0);
        // A closed window shows nothing more.
        if (!rendered) return;
        cm::SampleBufferRef sample = nullptr;
        if (cm::SampleBufferCreateForImageBuffer(pixels, HostTime(at), &sample) != cf::kStatusOk) return;
        // One sample for all the video lanes; each lane's reference keeps it alive until delivered
        // or dropped.
        Ref<const cm::SampleBuffer> owned(static_cast<const cm::SampleBuffer*>(sample));
        for (const auto& lane : lanes) lane->push(owned);
    }

    void produceAudio(const std::vector<std::shared_ptr<Lane>>& lanes, int64_t firstFrame,
                      TimePoint at) {
        const StreamConfiguration& c = *configuration;
        const int32_t channels = c.ChannelCount();
        // Reused across buffers and zeroed each time, so a missing signal gives silence: 1024 × 2
        // channels = 2048 floats.
        samples.assign(size_t(kAudioFramesPerBuffer) * size_t(channels), 0.0f);
        if (desktop::AudioSignal signal = desktop::internal::CurrentAudio())
            signal(firstFrame, kAudioFramesPerBuffer, channels, c.SampleRate(), samples.data());
        // Made on the first buffer and reused; if creation fails this buffer is dropped and the
        // next one tries again.
        if (!audioFormat) {
            cm::AudioStreamBasicDescription asbd;
            asbd.sampleRate = c.SampleRate();
            asbd.formatID = cm::kAudioFormatLinearPCM;
            asbd.formatFlags = cm::kAudioFormatFlagIsFloat | cm::kAudioFormatFlagIsPacked;
            // Interleaved 32-bit floats: 2 channels give 8 bytes per frame, and 8192 bytes per
            // buffer.
            asbd.bytesPerFrame = asbd.bytesPerPacket = uint32_t(4 * channels);
            asbd.framesPerPacket = 1;
            asbd.channelsPerFrame = uint32_t(channels);
            asbd.bitsPerChannel = 32;
            cm::FormatDescriptionRef made = nullptr;
            if (cm::AudioFormatDescriptionCreate(asbd, &made) != cf::kStatusOk) return;
            audioFormat = Ref<const cm::FormatDescription>(static_cast<const cm::FormatDescription*>(made));
        }
        Ref<const cm::BlockBuffer> block(static_cast<const cm::BlockBuffer*>(
            cm::BlockBufferCreateWithData(samples.data(), samples.size() * sizeof(float))));
        cm::SampleBufferRef sample = nullptr;
        // Stamped with the time of the buffer's first frame.
        if (cm::SampleBufferCreate(block.get(), audioFormat.get(), kAudioFramesPerBuffer, HostTime(at),
                                   nullptr, &sample) != cf::kStatusOk)
            return;
        Ref<const cm::SampleBuffer> owned(static_cast<const cm::SampleBuffer*>(sample));
        for (const auto& lane : lanes) lane->push(owned);
    }

    const ContentFilterPtr filter;
    const StreamConfigurationPtr configuration;
    // Fixed by start(), then read by the stream's thread only:
    desktop::internal::DisplayState display;
    std::vector<cg::WindowID> excluded;
    int width = 0;
    int height = 0;
    Duration frameInterval{};
    // The stream's thread only:
    internal::Scratch scratch;
    std::vector<float> samples;
    Ref<const cm::FormatDescription> audioFormat;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Lane>> activeLanes;  // guarded by mutex
    bool running = false;                      // guarded by mutex
    bool stopped = false;                      // guarded by mutex
    std::thread thread;                        // guarded by mutex
    // The stream's time while it runs; guarded by mutex, used by the stream's thread.
    std::unique_ptr<dispatch::internal::Sleeper> sleeper;
};

std::shared_ptr<Stream> Stream::Create(ContentFilterPtr filter, StreamConfigurationPtr configuration) {
    // A null filter or configuration gives no stream.
    if (!filter || !configuration) return nullptr;
    // The constructor is private, so new is used rather than make_shared.
    std::shared_ptr<Stream> stream(new Stream());
    // A copy: later changes of the caller's configuration do not reach the stream.
    stream->engine =
        std::make_shared<Engine>(std::move(filter), std::make_shared<StreamConfiguration>(*configuration));
    return stream;
}

Stream::~Stream() {
    // The lanes hold the Stream weakly, so any delivery that starts from now on drops its buffer.
    engine->stop();
}

bool Stream::AddStreamOutput(std::shared_ptr<StreamOutput> output, OutputType type,
                             dispatch::QueueRef sampleHandlerQueue, ns::ErrorPtr* error) {
    ns::ErrorPtr failure;
    const desktop::Faults faults = desktop::CurrentFaults();
    // The type check also catches integers cast to OutputType outside its two values.
    if (!output || !sampleHandlerQueue || (type != OutputType::Screen && type != OutputType::Audio))
        failure = MakeError(10, "The stream output is not valid.");
    else if (type == OutputType::Screen && faults.screenOutputRegistrationFails)
        failure = MakeError(11, "The screen output could not be added.");
    else if (type == OutputType::Audio && faults.audioOutputRegistrationFails)
        failure = MakeError(12, "The audio output could not be added.");
    else if (!engine->addOutput(std::make_shared<Lane>(std::move(output), type,
                                                        std::move(sampleHandlerQueue), weak_from_this())))
        failure = MakeError(13, "Outputs are added before the stream starts.");
    // *error is left untouched on success.
    if (failure && error != nullptr) *error = failure;
    return failure == nullptr;
}

void Stream::StartCapture(CompletionHandler handler) {
    // The start runs on the caller's thread; only the report waits for the delay.
    ns::ErrorPtr error = engine->start();
    if (handler)
        dispatch::internal::RunAfter(desktop::CurrentFaults().startHandlerDelay,
                                     [handler = std::move(handler), error] { handler(error); });
}

void Stream::StopCapture(CompletionHandler handler) {
    // False when the stream never started or was already stopped, both reported with code 9.
    ns::ErrorPtr error = engine->stop() ? nullptr : MakeError(9, "The stream is not running.");
    if (!handler) return;
    // The handler follows the last delivery, without holding up the caller meanwhile.
    dispatch::internal::RunAfter(desktop::CurrentFaults().stopHandlerDelay,
                                 [handler = std::move(handler), error, lanes = engine->lanes()] {
                                     for (const auto& lane : lanes) lane->waitIdle();
                                     handler(error);
                                 });
}

}  // namespace sc
