/*
 * Tests the screen-capture stream against a simulated desktop that SetUp rebuilds for each test.
 * It holds one process with two windows: a red one at (100, 100) whose 400x300 picture fills its
 * bounds, and a blue one at (600, 100) whose 100x100 picture sits in 200x200 bounds. A stream is
 * made from a content filter (one window or a region of the display) and a configuration, and
 * hands screen and audio buffers to a Recorder on a dispatch queue. Its start and stop report
 * through completion handlers that Await bounds in real time. Tests holding a ManualTime advance
 * the clock step by step and count the frames each step brings, while desktop fault switches make
 * lookups, registrations, starts and handlers fail or come late.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Desktop.h"
#include "platform/PixelBuffer.h"
#include "platform/ScreenCapture.h"
#include "tests/support/ManualTime.h"

namespace {

using namespace std::chrono_literals;

// The summary of one screen buffer that the tests compare; the pixels themselves are not kept.
struct Frame {
    int width = 0, height = 0, stride = 0;
    uint32_t center = 0;  // 0xAARRGGBB
    double seconds = 0;
    // Where the picture is: the pixels that are not black; left > right when none is.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
};

// The summary of one audio buffer; the first and last samples are enough to check continuity,
// because the generator encodes each frame's position in its value.
struct Audio {
    int64_t frames = 0;
    uint32_t channels = 0;
    double rate = 0;
    size_t bytes = 0;
    float first = 0, last = 0;
};

// Collects frame and audio summaries from the stream's queue threads into vectors guarded by one
// mutex. It wakes test threads waiting for a count through one condition variable shared by both
// kinds.
class Recorder : public sc::StreamOutput {
public:
    // Finding the picture reads every pixel: only the tests of its place ask for it.
    explicit Recorder(bool findPicture = false) : findPicture_(findPicture) {}

    void StreamDidOutputSampleBuffer(sc::Stream&, cm::SampleBufferRef sample, sc::OutputType type) override {
        if (type == sc::OutputType::Screen) {
            cv::PixelBufferRef image = cm::SampleBufferGetImageBuffer(sample);
            ASSERT_NE(image, nullptr);
            // Pixels are read only between this read-only lock and the unlock below.
            ASSERT_EQ(cv::PixelBufferLockBaseAddress(image, cv::kLockReadOnly), cf::kStatusOk);
            Frame f;
            f.width = int(cv::PixelBufferGetWidth(image));
            f.height = int(cv::PixelBufferGetHeight(image));
            f.stride = int(cv::PixelBufferGetBytesPerRow(image));
            // Rows are stride bytes apart, which may exceed width times 4. Each pixel is 4 bytes
            // in B, G, R, A order, which the next line packs as 0xAARRGGBB. Worked: in a 322x180
            // frame the centre is at 90 * stride + 161 * 4.
            const uint8_t* p =
                cv::PixelBufferGetBaseAddress(image) + (f.height / 2) * f.stride + (f.width / 2) * 4;
            f.center = uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            // Without findPicture_ the row bound is zero, so the scan is skipped.
            for (int y = 0; y < (findPicture_ ? f.height : 0); ++y)
                for (int x = 0; x < f.width; ++x) {
                    const uint8_t* q = cv::PixelBufferGetBaseAddress(image) + size_t(y) * f.stride + size_t(x) * 4;
                    // A pixel counts as picture when any colour channel exceeds 16, so black bars
                    // and near-black pixels are ignored; alpha is not looked at.
                    if (std::max({q[0], q[1], q[2]}) <= 16) continue;
                    f.left = std::min(f.left, x), f.right = std::max(f.right, x);
                    f.top = std::min(f.top, y), f.bottom = std::max(f.bottom, y);
                }
            f.seconds = cm::TimeGetSeconds(cm::SampleBufferGetPresentationTimeStamp(sample));
            cv::PixelBufferUnlockBaseAddress(image, cv::kLockReadOnly);
            // The flag catches two screen callbacks running at once. The 1 ms sleep widens the
            // time they could overlap, and the mutex is taken only after it so the lock cannot
            // hide an overlap.
            EXPECT_FALSE(inVideo_.exchange(true)) << "screen buffers overlap";
            std::this_thread::sleep_for(1ms);
            inVideo_ = false;
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(f);
            changed_.notify_all();
        } else {
            Audio a;
            a.frames = cm::SampleBufferGetNumSamples(sample);
            const auto* asbd = cm::AudioFormatDescriptionGetStreamBasicDescription(
                cm::SampleBufferGetFormatDescription(sample));
            ASSERT_NE(asbd, nullptr);
            a.channels = asbd->channelsPerFrame;
            a.rate = asbd->sampleRate;
            // Interleaved samples put frames times channels floats in one run of bytes, which is
            // read below as floats.
            EXPECT_EQ(asbd->formatFlags & cm::kAudioFormatFlagIsNonInterleaved, 0u);
            const uint8_t* data = nullptr;
            cm::BlockBufferGetDataPointer(cm::SampleBufferGetDataBuffer(sample), 0, nullptr, &a.bytes, &data);
            const float* samples = reinterpret_cast<const float*>(data);
            a.first = samples[0];
            // This is the final float of the whole buffer, so the last frame's last channel.
            a.last = samples[a.bytes / sizeof(float) - 1];
            std::lock_guard<std::mutex> lock(mutex_);
            audio_.push_back(a);
            changed_.notify_all();
        }
    }

    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = 30000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns false if the count is not reached within the timeout; the predicate is rechecked
        // on every notify of either kind.
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    bool WaitForAudio(size_t count, std::chrono::milliseconds timeout = 30000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return audio_.size() >= count; });
    }

    // Returns a copy taken under the lock, so callers read it without holding the lock.
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<Audio> audio() {
        std::lock_guard<std::mutex> lock(mutex_);
        return audio_;
    }

private:
    const bool findPicture_;
    std::atomic<bool> inVideo_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<Audio> audio_;
};

// Runs a completion-handler call and waits for its result, at most `timeout` of real
// time (whatever clock the platform keeps).
template <class Result, class Call>
bool Await(Call call, Result& result, std::chrono::milliseconds timeout = 2000ms) {
    // The promise lives in a shared_ptr copied into the handler, so a handler that runs after
    // Await has timed out and returned still sets a live promise.
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    call([promise](Result value) { promise->set_value(std::move(value)); });
    // On a timeout, result is left as it was and false is returned.
    if (future.wait_for(timeout) != std::future_status::ready) return false;
    result = future.get();
    return true;
}

struct Content {
    std::shared_ptr<sc::ShareableContent> content;
    ns::ErrorPtr error;
};

// EXPECT rather than ASSERT: on a timeout the failure is recorded and an empty Content is returned
// for the caller to check.
Content GetContent() {
    Content result;
    EXPECT_TRUE(Await(
        [](auto done) {
            sc::ShareableContent::GetWithCompletionHandler([done](auto content, auto error) {
                done(Content{content, error});
            });
        },
        result));
    return result;
}

// Linear search over the content's windows; returns null when the id is not listed.
sc::WindowPtr FindWindow(const Content& c, cg::WindowID id) {
    for (const auto& w : c.content->Windows())
        if (w->WindowID() == id) return w;
    return nullptr;
}

// Scaling may leave flat colours a few levels off.
::testing::AssertionResult ColorNear(uint32_t actual, uint32_t expected) {
    // Compares the four 8-bit channels at shifts 0, 8, 16 and 24, allowing up to 8 levels each.
    // Worked: 0xFFF80505 against 0xFFFF0000 differs by 7, 5 and 5, so it passes, while any 9-level
    // difference fails.
    for (int shift = 0; shift < 32; shift += 8) {
        const int a = int(actual >> shift & 0xFF), e = int(expected >> shift & 0xFF);
        if (std::abs(a - e) > 8)
            return ::testing::AssertionFailure() << std::hex << actual << " is not near " << expected;
    }
    return ::testing::AssertionSuccess();
}

class ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes first so each test starts from the same desktop, whatever the previous test
        // left.
        desktop::Reset();
        pid_ = desktop::CreateProcess("Editor");
        desktop::WindowSpec red;
        red.pid = pid_;
        red.title = "Red";
        red.bounds = cg::RectMake(100, 100, 400, 300);
        red.content.picture = desktop::Picture::Filled(400, 300, 0xFFFF0000);
        red_ = desktop::CreateWindow(red);
        // Blue starts as a copy of red, so it belongs to the same process; only its title, bounds
        // and picture change.
        desktop::WindowSpec blue = red;
        blue.title = "Blue";
        blue.bounds = cg::RectMake(600, 100, 200, 200);
        blue.content.picture = desktop::Picture::Filled(100, 100, 0xFF0000FF);
        blue_ = desktop::CreateWindow(blue);
    }
    void TearDown() override { desktop::Reset(); }

    std::shared_ptr<sc::Stream> MakeStream(sc::ContentFilterPtr filter, std::shared_ptr<Recorder> recorder,
                                           std::function<void(sc::StreamConfiguration&)> configure) {
        // The configure callback fills the configuration before the stream is created. The screen
        // output is always added and the audio output only when the configuration captures audio,
        // both with one recorder and queue.
        auto config = std::make_shared<sc::StreamConfiguration>();
        configure(*config);
        auto stream = sc::Stream::Create(filter, config);
        auto queue = dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive);
        EXPECT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Screen, queue, nullptr));
        if (config->CapturesAudio()) {
            EXPECT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Audio, queue, nullptr));
        }
        return stream;
    }

    int32_t pid_ = 0;
    cg::WindowID red_ = 0, blue_ = 0;
};

TEST_F(ScreenCaptureTest, WindowFramesHaveTheConfiguredSizeAndRateAndStopAfterStop) {
    ManualTime time;
    const Content c = GetContent();
    ASSERT_EQ(c.error, nullptr);
    ASSERT_EQ(c.content->Displays().size(), 1u);
    const sc::WindowPtr window = FindWindow(c, red_);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Frame().size.width, 400);

    auto recorder = std::make_shared<Recorder>();
    auto stream = MakeStream(sc::ContentFilter::CreateWithDesktopIndependentWindow(window), recorder,
                             [](sc::StreamConfiguration& config) {
                                 config.SetWidth(322);
                                 config.SetHeight(180);
                                 // 1/20 s: at most one frame every 50 ms.
                                 config.SetMinimumFrameInterval(cm::TimeMake(1, 20));
                             });
    ns::ErrorPtr error;
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    ASSERT_EQ(error, nullptr);
    // The first frame at the start, then one on each tick of the interval for a second.
    ASSERT_TRUE(time->Advance(0ms));
    ASSERT_TRUE(recorder->WaitForFrames(1));
    for (size_t tick = 1; tick <= 20; ++tick) {
        ASSERT_TRUE(time->Advance(50ms));
        ASSERT_TRUE(recorder->WaitForFrames(tick + 1)) << "tick " << tick;
    }
    // A late tick gives one frame and is not made up for: 1.05 s comes at 1.12 s, and
    // the next frame is the one of 1.15 s.
    ASSERT_TRUE(time->Advance(120ms));
    ASSERT_TRUE(recorder->WaitForFrames(22));
    ASSERT_TRUE(time->Advance(30ms));
    ASSERT_TRUE(recorder->WaitForFrames(23));
    ASSERT_TRUE(Await([&](auto done) { stream->StopCapture(done); }, error));
    EXPECT_EQ(error, nullptr);
    // After the stop, a whole second of ticks brings nothing, as the count below checks.
    ASSERT_TRUE(time->Advance(1s));
    const auto frames = recorder->frames();
    EXPECT_EQ(frames.size(), 23u) << "one frame per tick, none after the stop";

    for (const Frame& f : frames) {
        EXPECT_EQ(f.width, 322);
        EXPECT_EQ(f.height, 180);
        EXPECT_GE(f.stride, 322 * 4);
        EXPECT_TRUE(ColorNear(f.center, 0xFFFF0000u));
    }
    // Presentation times follow the tick schedule, not the late arrival. Worked: indices 1 to 21
    // sit at 0.05 s each, index 21 being the 1.05 s frame delivered at 1.12 s. Index 22 is at 0.05
    // * 23 = 1.15 s, skipping 1.10 s.
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_NEAR(frames[i].seconds - frames[0].seconds, i < 22 ? 0.05 * double(i) : 0.05 * double(i + 1), 1e-6)
            << "frame " << i;
}

TEST_F(ScreenCaptureTest, RegionOfADisplayIsScaledIntoTheFrameWithAudio) {
    // Every sample is its absolute frame index times 1e-6, the same in each channel; i / channels
    // turns the interleaved position into the frame. Worked: with first 1024 and two channels, i =
    // 3 gives frame 1025 and the value 0.001025.
    desktop::PlayAudio([](int64_t first, int32_t frames, int32_t channels, int32_t, float* out) {
        for (int32_t i = 0; i < frames * channels; ++i) out[i] = float(first + i / channels) * 1e-6f;
    });
    ManualTime time;
    const Content c = GetContent();
    auto recorder = std::make_shared<Recorder>();
    // The blue window's region, at twice its size.
    auto stream = MakeStream(sc::ContentFilter::CreateWithDisplay(c.content->Displays()[0], {}), recorder,
                             [](sc::StreamConfiguration& config) {
                                 config.SetWidth(400);
                                 config.SetHeight(400);
                                 config.SetMinimumFrameInterval(cm::TimeMake(1, 30));
                                 // The source rect is exactly the blue window's bounds, and the
                                 // 400x400 destination doubles it.
                                 config.SetSourceRect(cg::RectMake(600, 100, 200, 200));
                                 config.SetDestinationRect(cg::RectMake(0, 0, 400, 400));
                                 config.SetScalesToFit(true);
                                 config.SetCapturesAudio(true);
                                 config.SetSampleRate(48000);
                                 config.SetChannelCount(2);
                             });
    ns::ErrorPtr error;
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    ASSERT_EQ(error, nullptr);
    // Ticks of 1/30 s: 12 with the blue window, then 9 with the red one moved over it.
    const auto tick = std::chrono::nanoseconds(33333333);
    ASSERT_TRUE(time->Advance(0ms));
    ASSERT_TRUE(recorder->WaitForFrames(1));
    for (size_t frame = 2; frame <= 22; ++frame) {
        if (frame == 14) {
            // Moved to (550, 50) at 400x300, red covers x 550 to 950 and y 50 to 350, the whole
            // source rect, and is put in front of blue.
            desktop::MoveWindow(red_, cg::RectMake(550, 50, 400, 300));
            desktop::OrderWindowFront(red_);
        }
        ASSERT_TRUE(time->Advance(tick));
        ASSERT_TRUE(recorder->WaitForFrames(frame)) << "frame " << frame;
    }
    // 21 ticks are 0.7 s less 7 ns: 32 whole buffers of 1024 frames at 48 kHz.
    ASSERT_TRUE(recorder->WaitForAudio(32));
    ASSERT_TRUE(Await([&](auto done) { stream->StopCapture(done); }, error));

    const auto frames = recorder->frames();
    ASSERT_EQ(frames.size(), 22u);
    EXPECT_EQ(frames.front().width, 400);
    // Indices 0 to 12 are the start frame and the first 12 ticks, still blue; from index 13 the
    // red window fills the region.
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(ColorNear(frames[i].center, i < 13 ? 0xFF0000FFu : 0xFFFF0000u)) << "frame " << i;

    const auto audio = recorder->audio();
    ASSERT_EQ(audio.size(), 32u);
    int64_t expectedFirst = 0;
    for (const Audio& a : audio) {
        EXPECT_EQ(a.channels, 2u);
        EXPECT_EQ(a.rate, 48000);
        EXPECT_EQ(a.bytes, size_t(a.frames) * 2 * sizeof(float));
        // expectedFirst carries the running frame count, so each buffer must start exactly where
        // the previous one ended.
        EXPECT_FLOAT_EQ(a.first, float(expectedFirst) * 1e-6f) << "audio is continuous and in order";
        EXPECT_FLOAT_EQ(a.last, float(expectedFirst + a.frames - 1) * 1e-6f);
        expectedFirst += a.frames;
    }
}

// A window, or the source rectangle of a display, is scaled by min(W / w, H / h) into a
// W x H frame, centred (the odd pixel of a bar on the right or at the bottom) between
// black bars; what a source rectangle holds beyond the display is black too, however
// far beyond it reaches.
TEST_F(ScreenCaptureTest, PictureKeepsItsAspectRatioCentredAndOnlyWhatTheDisplayShows) {
    struct Case {
        const char* name;
        bool region;
        cg::Rect source;  // regions
        int width, height;
        int left, top, right, bottom;  // the picture's pixels; left > right: none
    };
    // Worked: red's 400x300 into 1280x720 scales by min(3.2, 2.4) = 2.4 to 960x720, leaving bars
    // of 160, so columns 160 to 1119; into 322x180 it scales by 0.6 to 240x180, with bars of 41. A
    // source at (-100, -50) shows the display from column 100 and row 50. The far-left region ends
    // at INT_MIN + INT_MAX = -1, left of the display, and the largest region shrinks the display
    // far below one pixel, so both are black.
    const Case cases[] = {
        {"window, wider frame", false, {}, 1280, 720, 160, 0, 1119, 719},
        {"window, taller frame", false, {}, 400, 600, 0, 150, 399, 449},
        {"window, one pixel wider", false, {}, 401, 300, 0, 0, 399, 299},
        {"window, same aspect", false, {}, 800, 600, 0, 0, 799, 599},
        {"window, smaller frame", false, {}, 322, 180, 41, 0, 280, 179},
        {"region, wider frame", true, cg::RectMake(600, 100, 200, 200), 400, 200, 100, 0, 299, 199},
        {"region past the bottom right", true, cg::RectMake(1820, 980, 200, 200), 200, 200, 0, 0, 99, 99},
        {"region past the top left", true, cg::RectMake(-100, -50, 400, 300), 400, 300, 100, 50, 399, 299},
        {"region of the largest size", true, cg::RectMake(0, 0, INT_MAX, INT_MAX), 64, 48, 1, 0, 0, 0},
        {"region far left", true, cg::RectMake(INT_MIN, 0, INT_MAX, 100), 64, 48, 1, 0, 0, 0},
    };
    const Content c = GetContent();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // True, so every pixel is scanned to find the picture's box.
        auto recorder = std::make_shared<Recorder>(true);
        const auto filter = k.region ? sc::ContentFilter::CreateWithDisplay(c.content->Displays()[0], {})
                                     : sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, red_));
        auto stream = MakeStream(filter, recorder, [&](sc::StreamConfiguration& config) {
            config.SetWidth(k.width);
            config.SetHeight(k.height);
            // Window cases set only the frame size; the source and destination rects apply to
            // regions.
            if (!k.region) return;
            config.SetSourceRect(k.source);
            config.SetDestinationRect(cg::RectMake(0, 0, k.width, k.height));
            config.SetScalesToFit(true);
        });
        ns::ErrorPtr error;
        ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
        ASSERT_EQ(error, nullptr);
        ASSERT_TRUE(recorder->WaitForFrames(1));
        ASSERT_TRUE(Await([&](auto done) { stream->StopCapture(done); }, error));
        // Only the first frame is checked, and the stream has already stopped by then.
        const Frame f = recorder->frames().front();
        EXPECT_EQ(f.width, k.width);
        EXPECT_EQ(f.height, k.height);
        if (k.left > k.right) {
            EXPECT_GT(f.left, f.right) << "nothing shows, yet the picture spans " << f.left << ".." << f.right;
            continue;
        }
        EXPECT_EQ(f.left, k.left);
        EXPECT_EQ(f.top, k.top);
        EXPECT_EQ(f.right, k.right);
        EXPECT_EQ(f.bottom, k.bottom);
    }
}

// However short the configured interval, frames come no faster than the display
// refreshes, at 60 Hz; a rate whose interval rounds to no time at all included.
TEST_F(ScreenCaptureTest, FramesComeNoFasterThanTheDisplayRefreshes) {
    // 1/120 s is half a refresh, and the last two intervals come to zero nanoseconds.
    for (const cm::Time interval : {cm::TimeMake(1, 120), cm::TimeMake(1, 1000000001), cm::TimeMake(0, 1)}) {
        SCOPED_TRACE(interval.timescale);
        ManualTime time;
        const Content c = GetContent();
        auto recorder = std::make_shared<Recorder>();
        auto stream = MakeStream(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, blue_)), recorder,
                                 [&](sc::StreamConfiguration& config) {
                                     config.SetWidth(32);
                                     config.SetHeight(32);
                                     config.SetMinimumFrameInterval(interval);
                                 });
        ns::ErrorPtr error;
        ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
        ASSERT_EQ(error, nullptr);
        ASSERT_TRUE(time->Advance(0ms));
        ASSERT_TRUE(recorder->WaitForFrames(1));
        for (size_t frame = 2; frame <= 4; ++frame) {
            // Four steps of 4166667 ns make 16666668 ns, just over 1/60 s, so each group reaches
            // the next refresh. If the configured interval were honoured, the single steps of
            // about 1/240 s would bring extra frames and the count of 4 would fail.
            for (int step = 0; step < 4; ++step) ASSERT_TRUE(time->Advance(std::chrono::nanoseconds(4166667)));
            ASSERT_TRUE(recorder->WaitForFrames(frame));
        }
        ASSERT_TRUE(Await([&](auto done) { stream->StopCapture(done); }, error));
        const auto frames = recorder->frames();
        ASSERT_EQ(frames.size(), 4u);
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_NEAR(frames[i].seconds - frames[i - 1].seconds, 1.0 / 60, 1e-6) << "frame " << i;
    }
}

TEST_F(ScreenCaptureTest, DrawnWindowIsDrawnAtItsSizeAndClosedWindowDeliversNothingMore) {
    auto drawnSize = std::make_shared<std::atomic<int>>(0);
    desktop::WindowContent drawn;
    // Records the size it was asked to draw as width * 10000 + height, which is 2000200 for
    // 200x200. It fills every pixel with opaque green in B, G, R, A byte order, read back as
    // 0xFF00FF00.
    drawn.draw = std::make_shared<desktop::DrawFunction>(
        [drawnSize](uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int64_t) {
            *drawnSize = width * 10000 + height;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    uint8_t* p = pixels + y * stride + x * 4;
                    p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
                }
        });
    // Replaces the blue window's fixed picture with this draw function.
    ASSERT_TRUE(desktop::SetWindowContent(blue_, drawn));
    ManualTime time;
    const Content c = GetContent();
    auto recorder = std::make_shared<Recorder>();
    // No width or height is set, so frames take the window's size.
    auto stream = MakeStream(
        sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, blue_)), recorder,
        [](sc::StreamConfiguration& config) { config.SetMinimumFrameInterval(cm::TimeMake(1, 50)); });
    ns::ErrorPtr error;
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(time->Advance(0ms));
    // The first frame comes at the start, then one per 20 ms tick of the 1/50 s interval: five in
    // all.
    for (size_t frame = 1; frame <= 5; ++frame) {
        if (frame > 1) {
            ASSERT_TRUE(time->Advance(20ms));
        }
        ASSERT_TRUE(recorder->WaitForFrames(frame));
    }
    // The window closes only after five frames, so the later ticks run against a closed window.
    desktop::CloseWindow(blue_);
    EXPECT_EQ(recorder->frames().front().width, 200) << "the window's own size by default";
    EXPECT_EQ(recorder->frames().front().center, 0xFF00FF00u);
    EXPECT_EQ(drawnSize->load(), 200 * 10000 + 200);
    // Each advance returns once the stream has looked at the window again.
    for (int tick = 0; tick < 10; ++tick) ASSERT_TRUE(time->Advance(20ms));
    EXPECT_EQ(recorder->frames().size(), 5u);
    // Starting a stream of a window that is gone fails.
    auto again = MakeStream(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, blue_)),
                            std::make_shared<Recorder>(), [](sc::StreamConfiguration&) {});
    // c was fetched before the close, so FindWindow still returns the window and the stream is
    // created; only the start reports an error.
    ASSERT_TRUE(Await([&](auto done) { again->StartCapture(done); }, error));
    EXPECT_NE(error, nullptr);
}

TEST_F(ScreenCaptureTest, FailureSwitches) {
    ManualTime time;
    // SetFaults takes the whole Faults value, and each section first resets it with faults = {},
    // so only the switches named in that section are on.
    desktop::Faults faults;
    faults.shareableContentError = true;
    desktop::SetFaults(faults);
    Content c = GetContent();
    // The content fault gives no content and an error with a non-empty description.
    EXPECT_EQ(c.content, nullptr);
    ASSERT_NE(c.error, nullptr);
    EXPECT_FALSE(c.error->LocalizedDescription().empty());

    faults = {};
    // The empty fault still gives content, but with no windows and no displays.
    faults.shareableContentEmpty = true;
    desktop::SetFaults(faults);
    c = GetContent();
    ASSERT_NE(c.content, nullptr);
    EXPECT_TRUE(c.content->Windows().empty());
    EXPECT_TRUE(c.content->Displays().empty());

    faults = {};
    faults.audioOutputRegistrationFails = true;
    faults.streamStartError = true;
    desktop::SetFaults(faults);
    // Fetched again without content faults, so the red window is found.
    c = GetContent();
    auto stream =
        sc::Stream::Create(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, red_)),
                           std::make_shared<sc::StreamConfiguration>());
    auto recorder = std::make_shared<Recorder>();
    auto queue = dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive);
    EXPECT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Screen, queue, nullptr));
    ns::ErrorPtr error;
    // Audio registration fails under its fault and fills the error out-parameter; the screen
    // registration above is unaffected.
    EXPECT_FALSE(stream->AddStreamOutput(recorder, sc::OutputType::Audio, queue, &error));
    EXPECT_NE(error, nullptr);
    // Cleared so the check below sees the start's own error.
    error = nullptr;
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    EXPECT_NE(error, nullptr);
    // A stream whose start failed delivers no frames on later ticks.
    ASSERT_TRUE(time->Advance(100ms));
    EXPECT_TRUE(recorder->frames().empty());

    // Handlers that never come; the stream starts all the same and stops with its owner.
    faults = {};
    faults.contentHandlerDelay = -1ms;
    faults.startHandlerDelay = -1ms;
    desktop::SetFaults(faults);
    Content none;
    // The content handler never comes, so Await gives up after 200 ms of real time and none stays
    // empty.
    EXPECT_FALSE(Await(
        [&](auto done) {
            sc::ShareableContent::GetWithCompletionHandler([done](auto content, auto error) {
                done(Content{content, error});
            });
        },
        none, 200ms));
    stream = sc::Stream::Create(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, red_)),
                                std::make_shared<sc::StreamConfiguration>());
    EXPECT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Screen, queue, nullptr));
    // The start handler never comes either, yet the first frame below still arrives.
    EXPECT_FALSE(Await([&](auto done) { stream->StartCapture(done); }, error, 200ms));
    ASSERT_TRUE(time->Advance(0ms));
    EXPECT_TRUE(recorder->WaitForFrames(1));
    // Dropping the stream's last reference ends capture: a second of ticks later, only the one
    // frame has come.
    stream.reset();
    ASSERT_TRUE(time->Advance(1s));
    EXPECT_EQ(recorder->frames().size(), 1u);

    // A late handler still arrives.
    faults = {};
    faults.stopHandlerDelay = 300ms;
    desktop::SetFaults(faults);
    stream = sc::Stream::Create(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, red_)),
                                std::make_shared<sc::StreamConfiguration>());
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    EXPECT_FALSE(stream->AddStreamOutput(recorder, sc::OutputType::Screen, queue, &error));
    EXPECT_NE(error, nullptr) << "outputs come before the start";
    auto stopped = std::make_shared<std::promise<ns::ErrorPtr>>();
    // The deadline is read from the manual clock before the stop, 300 ms ahead, matching the stop
    // handler's delay.
    const auto due = time->Now() + 300ms;
    stream->StopCapture([stopped](ns::ErrorPtr e) { stopped->set_value(e); });
    ASSERT_TRUE(time->AwaitDeadline(due));
    ASSERT_TRUE(time->Advance(299ms));
    // After 299 ms the handler's deadline is still pending; the last 1 ms reaches it, and the
    // handler must then run within 2 s of real time.
    EXPECT_TRUE(time->AwaitDeadline(due, 0ms)) << "not yet due";
    ASSERT_TRUE(time->Advance(1ms));
    EXPECT_EQ(stopped->get_future().wait_for(2s), std::future_status::ready);
}

}  // namespace

namespace {

// Holds its first screen buffer until released.
class BlockingOutput : public sc::StreamOutput {
public:
    // Every call is counted. Only the first signals entered and then blocks on release for up to 5
    // s, with held true meanwhile, so later buffers return at once.
    void StreamDidOutputSampleBuffer(sc::Stream&, cm::SampleBufferRef, sc::OutputType) override {
        ++deliveries;
        if (deliveries > 1) return;
        held = true;
        dispatch::SemaphoreSignal(entered);
        dispatch::SemaphoreWait(release,
                                dispatch::TimeFrom(dispatch::kTimeNow, 5 * dispatch::kNanosecondsPerSecond));
        held = false;
    }
    // Atomic because queue threads write them and the test thread and stop handler read them.
    std::atomic<int> deliveries{0};
    std::atomic<bool> held{false};
    dispatch::SemaphoreRef entered = dispatch::SemaphoreCreate(0);
    dispatch::SemaphoreRef release = dispatch::SemaphoreCreate(0);
};

TEST_F(ScreenCaptureTest, StopDoesNotWaitForADeliveryButItsHandlerDoes) {
    const Content c = GetContent();
    auto stream =
        sc::Stream::Create(sc::ContentFilter::CreateWithDesktopIndependentWindow(FindWindow(c, red_)),
                           std::make_shared<sc::StreamConfiguration>());
    auto output = std::make_shared<BlockingOutput>();
    ASSERT_TRUE(stream->AddStreamOutput(output, sc::OutputType::Screen,
                                        dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive),
                                        nullptr));
    ns::ErrorPtr error;
    ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
    // This test uses real time, with no ManualTime: it waits up to 2 s for the first delivery to
    // be blocked in the output.
    ASSERT_EQ(
        dispatch::SemaphoreWait(output->entered,
                                dispatch::TimeFrom(dispatch::kTimeNow, 2 * dispatch::kNanosecondsPerSecond)),
        0);

    auto stopped = dispatch::SemaphoreCreate(0);
    auto ranDuringDelivery = std::make_shared<std::atomic<bool>>(false);
    const auto asked = std::chrono::steady_clock::now();
    // The handler records whether the delivery was still held when it ran, then signals the test.
    stream->StopCapture([stopped, output, ranDuringDelivery](ns::ErrorPtr) {
        *ranDuringDelivery = output->held.load();
        dispatch::SemaphoreSignal(stopped);
    });
    // The delivery stays blocked until released below: a stop that waited for it would take
    // seconds (a bounded wait) or never return.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    // SemaphoreWait returns non-zero on timeout, meaning the handler has not run within 100 ms.
    EXPECT_NE(
        dispatch::SemaphoreWait(
            stopped, dispatch::TimeFrom(dispatch::kTimeNow, 100 * dispatch::kNanosecondsPerMillisecond)),
        0)
        << "the handler waits for the delivery";
    dispatch::SemaphoreSignal(output->release);
    EXPECT_EQ(dispatch::SemaphoreWait(
                  stopped, dispatch::TimeFrom(dispatch::kTimeNow, 2 * dispatch::kNanosecondsPerSecond)),
              0);
    EXPECT_FALSE(*ranDuringDelivery) << "the handler ran while the delivery was under way";
    std::this_thread::sleep_for(50ms);
    // 50 ms after the stop completes, no second buffer has arrived.
    EXPECT_EQ(output->deliveries.load(), 1);
}

}  // namespace

namespace {

TEST_F(ScreenCaptureTest, QuickStartsAndStopsLeaveNothingRunning) {
    ManualTime time;
    const Content c = GetContent();
    std::vector<std::shared_ptr<Recorder>> recorders;
    const auto delivered = [&] {
        size_t frames = 0;
        for (const auto& recorder : recorders) frames += recorder->frames().size();
        return frames;
    };
    for (int round = 0; round < 20; ++round) {
        // emplace_back returns the stored pointer, which is copied here for use in this round.
        auto recorder = recorders.emplace_back(std::make_shared<Recorder>());
        auto config = std::make_shared<sc::StreamConfiguration>();
        config->SetMinimumFrameInterval(cm::TimeMake(1, 60));
        // Audio is captured only every third round, yet the audio output registers in every round,
        // whether or not the configuration captures audio.
        config->SetCapturesAudio(round % 3 == 0);
        auto stream =
            sc::Stream::Create(sc::ContentFilter::CreateWithDisplay(c.content->Displays()[0], {}), config);
        // Even rounds share the global queue; odd rounds make a new queue each.
        auto queue = round % 2 == 0 ? dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive)
                                    : dispatch::QueueCreate("capture");
        ASSERT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Screen, queue, nullptr));
        ASSERT_TRUE(stream->AddStreamOutput(recorder, sc::OutputType::Audio, queue, nullptr));
        ns::ErrorPtr error;
        ASSERT_TRUE(Await([&](auto done) { stream->StartCapture(done); }, error));
        ASSERT_EQ(error, nullptr);
        // The frame of the start and three ticks of 1/60 s.
        for (int tick = 0; tick < 4; ++tick) {
            if (tick > 0) {
                ASSERT_TRUE(time->Advance(std::chrono::nanoseconds(16666666)));
            }
            ASSERT_TRUE(recorder->WaitForFrames(size_t(tick) + 1)) << "round " << round << ", tick " << tick;
        }
        // Half the streams just go away while running.
        if (round % 2 == 0) {
            ASSERT_TRUE(Await([&](auto done) { stream->StopCapture(done); }, error));
        }
    }
    // Twenty rounds of four frames each: 80.
    EXPECT_EQ(delivered(), 80u);
    // Nothing is left to wake up: later time brings nothing more.
    for (int tick = 0; tick < 10; ++tick) ASSERT_TRUE(time->Advance(20ms));
    EXPECT_EQ(delivered(), 80u);
}

}  // namespace
