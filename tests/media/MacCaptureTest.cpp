/*
 * Exercises the capture source against a desktop that each test builds through desktop::, with a
 * red and a blue window of known colour. A Recorder collects what the frame and audio callbacks
 * deliver, and the tests check frame sizes, frame intervals, refused second starts, start failures
 * with their exact log lines, bounded waits, stops that race starts, audio on and off, and use
 * from several threads. desktop::SetFaults makes the desktop's services fail or answer late.
 * ManualTime lets a test move time while a start or stop waits. A last test drives QVRStreamOutput
 * directly with hand-made sample buffers.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/ICaptureSource.h"
#include "media/MacCapture.h"
#include "platform/Desktop.h"
#include "platform/PixelBuffer.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/ManualTime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the callbacks saw; filled on the capture queue, read by the test.
class Recorder {
public:
    struct Frame {
        int32_t width, height, stride;
        int64_t timestampUs;
        uint32_t center;  // 0xAARRGGBB
    };
    struct Audio {
        int32_t frameCount, channels, sampleRate;
        int64_t timestampUs;
        float first, last;
    };

    ICaptureSource::FrameCallback Frames() {
        return [this](const ICaptureSource::FrameData& f) {
            // The middle pixel lies at row height/2 and column width/2, in rows of `stride` bytes
            // with 4 bytes per pixel; for a 6 x 4 frame that is row 2, byte 12 of the row. Its
            // bytes are read as B, G, R, A and packed into the 0xAARRGGBB form.
            const uint8_t* p = f.data + size_t(f.height / 2) * size_t(f.stride) + size_t(f.width / 2) * 4;
            Frame frame{f.width, f.height, f.stride, f.timestampUs,
                        uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]};
            // Only copied values are stored, never f.data, so a record stays valid after the
            // callback returns. notify_all wakes both wait functions, which share one condition
            // variable.
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
            changed_.notify_all();
        };
    }
    ICaptureSource::AudioCallback Sound() {
        return [this](const ICaptureSource::AudioData& a) {
            // Only the first and the last interleaved sample are kept. The last is at index
            // frameCount x channels - 1, so for 4 stereo frames it is index 7.
            Audio audio{a.frameCount, a.channels, a.sampleRate, a.timestampUs, a.samples[0],
                        a.samples[size_t(a.frameCount) * size_t(a.channels) - 1]};
            std::lock_guard<std::mutex> lock(mutex_);
            audio_.push_back(audio);
            changed_.notify_all();
        };
    }

    // Returns false when fewer than `count` frames arrive within the timeout. The predicate is
    // checked again after every wake, so an audio notification does not end the wait early.
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    bool WaitForAudio(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return audio_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the test can read it while the capture queue still
    // appends.
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<Audio> audio() {
        std::lock_guard<std::mutex> lock(mutex_);
        return audio_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<Audio> audio_;
};

::testing::AssertionResult ColorNear(uint32_t actual, uint32_t expected) {
    // All four 8-bit channels, alpha included, may each differ by at most 8; for example,
    // 0xFFFA0000 is near 0xFFFF0000.
    for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(int(actual >> shift & 0xFF) - int(expected >> shift & 0xFF)) > 8)
            return ::testing::AssertionFailure() << std::hex << actual << " is not near " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Elapsed seconds of the steady clock since `since`, used to bound how long a call took.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each test starts from a reset desktop holding one process with a red and a blue window. `logs`
// takes the log lines for the whole test.
class MacCaptureTest : public ::testing::Test {
protected:
    testlog::LogRecorder logs;
    void SetUp() override {
        desktop::Reset();
        pid_ = desktop::CreateProcess("Editor");
        // The red window's fractional size, 321.7 x 181.4, lets a test check that a window's own
        // size is truncated to 321 x 181.
        red_ = AddWindow("Red", cg::RectMake(100, 100, 321.7, 181.4), 0xFFFF0000);
        blue_ = AddWindow("Blue", cg::RectMake(600, 100, 200, 200), 0xFF0000FF);
    }
    void TearDown() override {
        // The source is destroyed before the desktop it captured is reset.
        capture_.reset();
        desktop::Reset();
    }

    cg::WindowID AddWindow(const std::string& title, cg::Rect bounds, uint32_t argb) {
        desktop::WindowSpec spec;
        spec.pid = pid_;
        spec.title = title;
        spec.bounds = bounds;
        spec.content.picture = desktop::Picture::Filled(64, 64, argb);
        return desktop::CreateWindow(spec);
    }

    // A stop on a thread of its own, so that the test can move time while it waits.
    Background<bool> StopMeanwhile() {
        return Background<bool>([this] {
            capture_->Stop();
            return true;
        });
    }

    int32_t pid_ = 0;
    cg::WindowID red_ = 0, blue_ = 0;
    std::unique_ptr<ICaptureSource> capture_ = CreateCaptureSource();
};

TEST_F(MacCaptureTest, NewSourceIsIdleAndStopOnIdleLogsWithoutWaiting) {
    EXPECT_FALSE(capture_->IsCapturing());
    logs.Clear();
    const auto begin = Clock::now();
    capture_->Stop();
    // An idle source has no stream to wait for, so half a second of real time is a generous bound.
    EXPECT_LT(Seconds(begin), 0.5);
    EXPECT_EQ(logs.Take(), "[QVR-MacCapture] Stopped capture\n");
}

// Output sizes: the requested size, else the window's size in points (truncated), else
// 1920 x 1080; regions take the requested size or their own, scaled to fit, whatever
// their numbers.
TEST_F(MacCaptureTest, FrameSizeRules) {
    // A window with zero bounds has no size of its own, so when no size is asked the frame falls
    // back to 1920 x 1080. Its centre is not checked.
    const cg::WindowID empty = AddWindow("Empty", cg::RectMake(50, 700, 0, 0), 0xFF00FF00);
    struct Case {
        const char* name;
        bool region;
        cg::WindowID window;
        ICaptureSource::CaptureRegion area;
        int32_t width, height;
        int32_t expectWidth, expectHeight;
        uint32_t center;  // 0: not checked
    };
    // Worked rows: negative sizes count as not asked. With only a width of 300 asked, the height
    // comes from the blue window's 200. A region spanning INT32_MAX, or starting at INT32_MIN,
    // still yields the asked size, and its centre is expected black.
    const Case cases[] = {
        {"window at its own size", false, red_, {}, 0, 0, 321, 181, 0xFFFF0000},
        {"window, negative size", false, red_, {}, -5, -1, 321, 181, 0xFFFF0000},
        {"window at the asked size", false, blue_, {}, 640, 360, 640, 360, 0xFF0000FF},
        {"window, only the width asked", false, blue_, {}, 300, 0, 300, 200, 0xFF0000FF},
        {"window without a size", false, empty, {}, 0, 0, 1920, 1080, 0},
        {"region at its own size", true, 0, {600, 100, 200, 150}, 0, 0, 200, 150, 0xFF0000FF},
        {"region scaled to the asked size", true, 0, {100, 100, 300, 160}, 1280, 720, 1280, 720, 0xFFFF0000},
        // A docked view's region as the host lists it: only what the display shows is captured.
        {"region of the largest size", true, 0, {0, 0, INT32_MAX, INT32_MAX}, 1280, 720, 1280, 720, 0xFF000000},
        {"region far left", true, 0, {INT32_MIN, 0, INT32_MAX, 100}, 640, 360, 640, 360, 0xFF000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is declared before the source, so the source is destroyed first, before the
        // recorder that its callback points to.
        Recorder recorder;
        auto capture = CreateCaptureSource();
        const bool started = c.region ? capture->StartRegion(c.area, 30, c.width, c.height, recorder.Frames())
                                      : capture->Start(c.window, 30, c.width, c.height, recorder.Frames());
        ASSERT_TRUE(started);
        EXPECT_TRUE(capture->IsCapturing());
        ASSERT_TRUE(recorder.WaitForFrames(1));
        capture->Stop();
        EXPECT_FALSE(capture->IsCapturing());
        const auto f = recorder.frames().front();
        EXPECT_EQ(f.width, c.expectWidth);
        EXPECT_EQ(f.height, c.expectHeight);
        // The stride may exceed width x 4 when rows are padded.
        EXPECT_GE(f.stride, f.width * 4);
        EXPECT_GT(f.timestampUs, 0);
        if (c.center != 0) {
            EXPECT_TRUE(ColorNear(f.center, c.center));
        }
    }
}

// The frame rate is capped by the minimum frame interval: 1/fps, 1/30 s for fps 0; and
// by the display, which refreshes 60 times a second, however high the rate asked.
TEST_F(MacCaptureTest, FrameIntervalFollowsTheRate) {
    struct Case {
        int32_t fps;
        int64_t intervalUs;
    };
    // fps 0 and negative rates fall back to 30 per second, 33333 us. A rate of 12 gives 83333 us.
    // Every rate above 60, up to INT32_MAX, is held to 60 Hz, 16667 us.
    for (const Case c : {Case{0, 33333}, Case{-3, 33333}, Case{12, 83333}, Case{60, 16667}, Case{1000, 16667},
                         Case{1000000000, 16667}, Case{1000000001, 16667}, Case{INT32_MAX, 16667}}) {
        SCOPED_TRACE("fps " + std::to_string(c.fps));
        ManualTime time;
        Recorder recorder;
        auto capture = CreateCaptureSource();
        ASSERT_TRUE(capture->Start(red_, c.fps, 64, 48, recorder.Frames()));
        // The first frame is awaited after an advance of zero, so it must come without any time
        // passing.
        ASSERT_TRUE(time->Advance(0ms));
        ASSERT_TRUE(recorder.WaitForFrames(1));
        // Time in steps shorter than the interval brings a frame only once it has passed.
        for (size_t frame = 2; frame <= 4; ++frame) {
            // Each interval is crossed in steps of at most 10 ms that add up to the interval plus
            // 1 us. For 83333 us that is eight steps of 10000 and one of 3334, so a frame can only
            // appear once the last step passes the interval.
            for (int64_t step = 0; step < c.intervalUs + 1; step += 10000) {
                ASSERT_TRUE(time->Advance(std::chrono::microseconds(std::min<int64_t>(10000, c.intervalUs + 1 - step))));
            }
            ASSERT_TRUE(recorder.WaitForFrames(frame));
        }
        capture->Stop();
        const auto frames = recorder.frames();
        ASSERT_EQ(frames.size(), 4u);
        // The gaps between the timestamps of the four frames must match the interval within 1 us,
        // which leaves room for 33333 and 16667 being rounded.
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_NEAR(frames[i].timestampUs - frames[i - 1].timestampUs, c.intervalUs, 1) << "frame " << i;
    }
}

TEST_F(MacCaptureTest, SecondStartWhileCapturingIsRefusedAndChangesNothing) {
    Recorder first, second;
    logs.Clear();
    ASSERT_TRUE(capture_->Start(red_, 30, 64, 48, first.Frames()));
    // Both a window start and a region start are refused while the first runs. Neither adds a log
    // line or reaches the second callback.
    EXPECT_FALSE(capture_->Start(blue_, 30, 64, 48, second.Frames()));
    EXPECT_FALSE(capture_->StartRegion({0, 0, 100, 100}, 30, 64, 48, second.Frames()));
    EXPECT_EQ(logs.Take(),
              "[QVR-MacCapture] SCK capture started for window " + std::to_string(red_) + " (audio=off)\n");
    EXPECT_TRUE(capture_->IsCapturing());
    const size_t before = first.frames().size();
    // Two more frames to the first recorder show that the refused starts left the running capture
    // in place.
    ASSERT_TRUE(first.WaitForFrames(before + 2));
    capture_->Stop();
    EXPECT_TRUE(second.frames().empty());
    EXPECT_TRUE(ColorNear(first.frames().back().center, 0xFFFF0000));

    // Stopped, the source starts again, with the new callback.
    ASSERT_TRUE(capture_->Start(blue_, 30, 64, 48, second.Frames()));
    ASSERT_TRUE(second.WaitForFrames(1));
    capture_->Stop();
    EXPECT_TRUE(ColorNear(second.frames().back().center, 0xFF0000FF));
}

// Start failures by their cause, with the exact log lines, and nothing delivered or left
// running afterwards.
TEST_F(MacCaptureTest, StartFailuresAndTheirLogLines) {
    const std::string windowFailed =
        "[QVR-MacCapture] Failed to start SCK capture for window " + std::to_string(red_) + "\n";
    const std::string regionFailed = "[QVR-MacCapture] Failed to start SCK region capture\n";
    struct Case {
        const char* name;
        desktop::Faults faults;
        bool region;
        cg::WindowID window;  // the red window unless set
        std::string log;
    };
    desktop::Faults contentError, contentEmpty, screenFails, startError;
    contentError.shareableContentError = true;
    contentEmpty.shareableContentEmpty = true;
    screenFails.screenOutputRegistrationFails = true;
    startError.streamStartError = true;
    // For a region start, a failed content query and a content without a display both log the
    // missing display before the general failure line. The unknown window 0x0FFFFFFF is logged in
    // decimal, 268435455.
    const Case cases[] = {
        {"unknown window", {}, false, 0x0FFFFFFF,
         "[QVR-MacCapture] Failed to start SCK capture for window 268435455\n"},
        {"content error, window", contentError, false, 0, windowFailed},
        {"content error, region", contentError, true, 0,
         "[QVR-MacCapture] No display found for region capture\n" + regionFailed},
        {"no window in the content", contentEmpty, false, 0, windowFailed},
        {"no display in the content", contentEmpty, true, 0,
         "[QVR-MacCapture] No display found for region capture\n" + regionFailed},
        {"screen output refused", screenFails, false, 0, windowFailed},
        {"screen output refused, region", screenFails, true, 0, regionFailed},
        {"stream start error", startError, false, 0,
         "[QVR-MacCapture] SCStream start error: The stream failed to start.\n" + windowFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::SetFaults(c.faults);
        Recorder recorder;
        // An audio callback is set for every case, so a failed start must deliver neither audio
        // nor frames.
        capture_->SetAudioCallback(recorder.Sound());
        logs.Clear();
        const bool started = c.region ? capture_->StartRegion({0, 0, 200, 200}, 30, 0, 0, recorder.Frames())
                                      : capture_->Start(c.window ? c.window : red_, 30, 0, 0, recorder.Frames());
        EXPECT_EQ(logs.Take(), c.log);
        EXPECT_FALSE(started);
        EXPECT_FALSE(capture_->IsCapturing());
        // A tenth of a second of real time gives any stray delivery a chance to show before the
        // recorder is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(recorder.frames().empty());
        EXPECT_TRUE(recorder.audio().empty());
    }

    // An audio output the service refuses leaves a capture without audio.
    desktop::Faults audioFails;
    // The audio registration failure is logged, yet the start succeeds and its line still says
    // audio=on because a callback was set. Frames keep coming while no audio arrives.
    audioFails.audioOutputRegistrationFails = true;
    desktop::SetFaults(audioFails);
    Recorder recorder;
    capture_->SetAudioCallback(recorder.Sound());
    logs.Clear();
    ASSERT_TRUE(capture_->Start(red_, 30, 64, 48, recorder.Frames()));
    EXPECT_EQ(logs.Take(),
              "[QVR-MacCapture] Audio output registration failed: The audio output could not be added.\n"
              "[QVR-MacCapture] SCK capture started for window " +
                  std::to_string(red_) + " (audio=on)\n");
    ASSERT_TRUE(recorder.WaitForFrames(3));
    capture_->Stop();
    EXPECT_TRUE(recorder.audio().empty());
}

// Handlers that come late but within the waits still make the start.
TEST_F(MacCaptureTest, SlowHandlersWithinTheWaits) {
    // Each delay is 0.3 s, well within the 5 s start waits and the 3 s stop wait the other tests
    // bound.
    desktop::Faults slow;
    slow.contentHandlerDelay = 300ms;
    slow.startHandlerDelay = 300ms;
    slow.stopHandlerDelay = 300ms;
    desktop::SetFaults(slow);
    ManualTime time;
    Recorder recorder;
    const auto begin = time->Now();
    Background<bool> start([&] { return capture_->StartRegion({600, 100, 200, 200}, 30, 0, 0, recorder.Frames()); });
    // The content comes 0.3 s after it was asked for, the start's confirmation 0.3 s later.
    ASSERT_TRUE(time->AwaitDeadline(begin + 300ms));
    ASSERT_TRUE(time->Advance(300ms));
    ASSERT_TRUE(time->AwaitDeadline(begin + 600ms));
    // With the clock at 0.3 s the content has come, but the confirmation, due at 0.6 s, has not,
    // so the start is still waiting.
    EXPECT_FALSE(start.Done());
    ASSERT_TRUE(time->Advance(300ms));
    bool started = false;
    ASSERT_TRUE(start.Get(started));
    EXPECT_TRUE(started);
    ASSERT_TRUE(recorder.WaitForFrames(1));

    const auto stopBegin = time->Now();
    // The stop's completion is also 0.3 s late, so the stop runs in the background while the clock
    // is moved.
    Background<bool> stop = StopMeanwhile();
    ASSERT_TRUE(time->AwaitDeadline(stopBegin + 300ms));
    EXPECT_FALSE(stop.Done());
    ASSERT_TRUE(time->Advance(300ms));
    bool stopped = false;
    EXPECT_TRUE(stop.Get(stopped));
}

// A content query that never answers ends the start after its 5 s wait.
TEST_F(MacCaptureTest, ContentWaitIsBounded) {
    desktop::Faults faults;
    // With a delay of -1 ms the content handler never answers, so only the 5 s wait can end the
    // start.
    faults.contentHandlerDelay = -1ms;
    desktop::SetFaults(faults);
    ManualTime time;
    Recorder recorder;
    const auto begin = time->Now();
    Background<bool> start([&] { return capture_->Start(red_, 30, 0, 0, recorder.Frames()); });
    ASSERT_TRUE(time->AwaitDeadline(begin + 5s));
    // 1 ns before the deadline the start still waits; the last nanosecond ends it with a failure.
    ASSERT_TRUE(time->Advance(5s - 1ns));
    EXPECT_FALSE(start.Done());
    ASSERT_TRUE(time->Advance(1ns));
    bool started = true;
    ASSERT_TRUE(start.Get(started));
    EXPECT_FALSE(started);
    EXPECT_FALSE(capture_->IsCapturing());
}

// A start that is confirmed only after its 5 s wait fails, and its stream is stopped: no
// frame comes after the failed start, also when the late confirmation arrives.
TEST_F(MacCaptureTest, StartWaitIsBoundedAndALateStartLeavesNoStream) {
    desktop::Faults faults;
    // The confirmation comes 0.3 s after the 5 s wait has given up.
    faults.startHandlerDelay = 5300ms;
    desktop::SetFaults(faults);
    ManualTime time;
    Recorder recorder;
    const auto begin = time->Now();
    logs.Clear();
    Background<bool> start([&] { return capture_->Start(red_, 30, 64, 48, recorder.Frames()); });
    // The stream runs meanwhile: its first frame, and one for the late tick. The content
    // wait, with the same deadline, is over once it runs.
    ASSERT_TRUE(recorder.WaitForFrames(1));
    ASSERT_TRUE(time->AwaitDeadline(begin + 5s));
    ASSERT_TRUE(time->Advance(5s - 1ns));
    // Moving to just before 5 s brings the stream's tick, a second frame, while the start still
    // waits.
    ASSERT_TRUE(recorder.WaitForFrames(2));
    EXPECT_FALSE(start.Done());
    ASSERT_TRUE(time->Advance(1ns));
    bool started = true;
    ASSERT_TRUE(start.Get(started));
    EXPECT_FALSE(started);
    EXPECT_EQ(logs.Take(),
              "[QVR-MacCapture] Failed to start SCK capture for window " + std::to_string(red_) + "\n");
    EXPECT_FALSE(capture_->IsCapturing());
    // Moving past 5.3 s, when the late confirmation arrives, must bring no third frame, because
    // the failed start stopped its stream.
    ASSERT_TRUE(time->Advance(600ms));  // past the late confirmation
    EXPECT_EQ(recorder.frames().size(), 2u);
}

// A stop whose completion never comes returns after its 3 s wait.
TEST_F(MacCaptureTest, StopWaitIsBounded) {
    ManualTime time;
    Recorder recorder;
    ASSERT_TRUE(capture_->Start(red_, 30, 64, 48, recorder.Frames()));
    ASSERT_TRUE(time->Advance(0ms));
    ASSERT_TRUE(recorder.WaitForFrames(1));
    desktop::Faults faults;
    // The fault is set after the start, so only the stop's completion never arrives.
    faults.stopHandlerDelay = -1ms;
    desktop::SetFaults(faults);
    logs.Clear();
    const auto begin = time->Now();
    Background<bool> stop = StopMeanwhile();
    ASSERT_TRUE(time->AwaitDeadline(begin + 3s));
    ASSERT_TRUE(time->Advance(3s - 1ns));
    EXPECT_FALSE(stop.Done());
    ASSERT_TRUE(time->Advance(1ns));
    bool stopped = false;
    ASSERT_TRUE(stop.Get(stopped));
    // Even when the completion never comes, the stop logs its line and leaves the source idle. A
    // further second brings no frame beyond the first.
    EXPECT_EQ(logs.Take(), "[QVR-MacCapture] Stopped capture\n");
    EXPECT_FALSE(capture_->IsCapturing());
    ASSERT_TRUE(time->Advance(1s));
    EXPECT_EQ(recorder.frames().size(), 1u);
}

// A stop from another thread while a start still waits for the content or for its stream
// ends that start, which fails and leaves no stream, and returns within its own 3 s bound
// instead of waiting out the start's 5 s waits; the next start works.
TEST_F(MacCaptureTest, StopEndsAStartThatIsStillWaiting) {
    struct Case {
        const char* name;
        bool region;
        bool contentNeverComes;  // else the stream's start is never confirmed
    };
    const Case cases[] = {{"window, content", false, true},
                          {"window, stream start", false, false},
                          {"region, content", true, true},
                          {"region, stream start", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::Faults faults;
        (c.contentNeverComes ? faults.contentHandlerDelay : faults.startHandlerDelay) = -1ms;
        desktop::SetFaults(faults);
        ManualTime time;
        Recorder recorder;
        const auto begin = time->Now();
        Background<bool> start([&] {
            return c.region ? capture_->StartRegion({0, 0, 320, 200}, 30, 64, 48, recorder.Frames())
                            : capture_->Start(red_, 30, 64, 48, recorder.Frames());
        });
        // The content wait and the start's wait have the same deadline; the stream runs
        // once the first is over.
        if (!c.contentNeverComes) {
            // When the content does come, the stream already delivers a frame while its start is
            // still unconfirmed.
            ASSERT_TRUE(recorder.WaitForFrames(1));
        }
        ASSERT_TRUE(time->AwaitDeadline(begin + 5s)) << "the start waits";
        // Both end while no time passes at all.
        Background<bool> stop = StopMeanwhile();
        bool stopped = false, started = true;
        const bool stopEnded = stop.Get(stopped, 3000ms);
        const bool startEnded = start.Get(started, 3000ms);
        EXPECT_TRUE(stopEnded) << "the stop waited behind the start";
        EXPECT_TRUE(startEnded);
        // If either one is stuck, moving the clock 10 s, past every wait, lets the background
        // threads finish before the next case.
        if (!stopEnded || !startEnded) time->Advance(10s);
        EXPECT_FALSE(started);
        EXPECT_FALSE(capture_->IsCapturing());
        const size_t atStop = recorder.frames().size();
        ASSERT_TRUE(time->Advance(1s));
        // A frame that was already being delivered when the stop came may still land. Any more
        // means a stream was left running.
        EXPECT_LE(recorder.frames().size(), atStop + 1) << "at most a delivery under way";

        desktop::SetFaults({});
        Recorder next;
        // With the faults cleared, a new start shows that the interrupted start left the source
        // usable.
        ASSERT_TRUE(capture_->Start(blue_, 30, 64, 48, next.Frames()));
        EXPECT_TRUE(next.WaitForFrames(1));
        capture_->Stop();
    }
}

// Audio follows the callback set before the start: on, 48000 Hz stereo with the desktop's
// samples; off without one; a callback set while capturing waits for the next start.
TEST_F(MacCaptureTest, AudioOnAndOff) {
    // The desktop plays a pattern where a frame's left sample is (frame index mod 1000)/1000 and
    // its right sample is 0.5 higher. The first and last samples of a buffer therefore show which
    // frames it holds.
    desktop::PlayAudio([](int64_t firstFrame, int32_t frames, int32_t channels, int32_t, float* out) {
        for (int32_t i = 0; i < frames; ++i)
            for (int32_t ch = 0; ch < channels; ++ch)
                out[size_t(i) * channels + ch] = float((firstFrame + i) % 1000) / 1000.0f + (ch == 1 ? 0.5f : 0.0f);
    });

    Recorder off;
    logs.Clear();
    ASSERT_TRUE(capture_->StartRegion({0, 0, 320, 200}, 30, 0, 0, off.Frames()));
    EXPECT_EQ(logs.Take(), "[QVR-MacCapture] SCK region capture started (0,0 320x200) audio=off\n");
    capture_->SetAudioCallback(off.Sound());
    ASSERT_TRUE(off.WaitForFrames(4));
    capture_->Stop();
    EXPECT_TRUE(off.audio().empty());

    Recorder on;
    capture_->SetAudioCallback(on.Sound());
    logs.Clear();
    ASSERT_TRUE(capture_->Start(red_, 30, 64, 48, on.Frames()));
    EXPECT_EQ(logs.Take(), "[QVR-MacCapture] SCK capture started for window " + std::to_string(red_) + " (audio=on)\n");
    ASSERT_TRUE(on.WaitForAudio(3));
    capture_->Stop();
    const auto audio = on.audio();
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        EXPECT_EQ(audio[i].sampleRate, 48000);
        EXPECT_EQ(audio[i].channels, 2);
        ASSERT_GT(audio[i].frameCount, 0);
        // Buffers are expected to follow one another without gaps and to be of equal size, so
        // buffer i starts at frame i x frameCount. With 480-frame buffers, buffer 2 starts at
        // frame 960, whose left sample is 0.96, and it ends at frame 1439, whose right sample is
        // 0.439 + 0.5.
        const int64_t first = int64_t(i) * audio[i].frameCount;
        EXPECT_FLOAT_EQ(audio[i].first, float(first % 1000) / 1000.0f);
        EXPECT_FLOAT_EQ(audio[i].last, float((first + audio[i].frameCount - 1) % 1000) / 1000.0f + 0.5f);
        if (i > 0) {
            EXPECT_GT(audio[i].timestampUs, audio[i - 1].timestampUs);
        }
    }
}

// Capture sources used from several threads at once take turns; stop and destruction with
// deliveries under way are clean.
TEST_F(MacCaptureTest, OperationsFromSeveralThreads) {
    Recorder recorder;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Odd threads start the red window with audio, even threads the blue window without. A
        // start may be refused while another thread captures, and only a start that succeeded
        // sleeps 10 ms before stopping.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                capture_->SetAudioCallback(t % 2 ? recorder.Sound() : nullptr);
                if (capture_->Start(t % 2 ? red_ : blue_, 60, 64, 48, recorder.Frames()))
                    std::this_thread::sleep_for(10ms);
                capture_->Stop();
                (void)capture_->IsCapturing();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each thread stops after every start it made, so the last start of all is followed by a stop.
    // Nothing captures once all threads have joined.
    EXPECT_FALSE(capture_->IsCapturing());
    ASSERT_TRUE(capture_->Start(red_, 60, 64, 48, recorder.Frames()));
    // Waiting for one frame beyond those already recorded shows that the new capture is delivering
    // when it is destroyed.
    ASSERT_TRUE(recorder.WaitForFrames(recorder.frames().size() + 1));
    capture_.reset();  // destroyed while capturing
}

// Delivery on exact sample buffers: screen buffers need an image; audio buffers are handed
// on only as frames x channels interleaved 32-bit floats that their data really holds.
TEST(QVRStreamOutputTest, DeliveryChecksTheBuffers) {
    // The output is driven directly on a stream with one 64 x 64 display, with no capture running.
    auto stream = sc::Stream::Create(
        sc::ContentFilter::CreateWithDisplay(std::make_shared<sc::Display>(1, cg::RectMake(0, 0, 64, 64)), {}),
        std::make_shared<sc::StreamConfiguration>());
    ASSERT_NE(stream, nullptr);
    Recorder recorder;
    QVRStreamOutput output;
    const cm::Time at = cm::TimeMake(2500001, 1000000);

    // Screen: nothing without a callback or without an image, one frame with both.
    cv::PixelBufferRef pixels = nullptr;
    ASSERT_EQ(cv::PixelBufferCreate(6, 4, cv::kPixelFormat32BGRA, nullptr, &pixels), cf::kStatusOk);
    cm::SampleBufferRef image = nullptr;
    ASSERT_EQ(cm::SampleBufferCreateForImageBuffer(pixels, at, &image), cf::kStatusOk);
    cm::SampleBufferRef noImage = nullptr;
    ASSERT_EQ(cm::SampleBufferCreate(nullptr, nullptr, 1, at, nullptr, &noImage), cf::kStatusOk);
    // Delivered before a video callback is set, the image is dropped. Afterwards a buffer without
    // an image and an unknown output type 7 are dropped too, so exactly one frame arrives.
    output.StreamDidOutputSampleBuffer(*stream, image, sc::OutputType::Screen);
    output.SetVideoCallback(recorder.Frames());
    output.StreamDidOutputSampleBuffer(*stream, noImage, sc::OutputType::Screen);
    output.StreamDidOutputSampleBuffer(*stream, image, static_cast<sc::OutputType>(7));
    output.StreamDidOutputSampleBuffer(*stream, image, sc::OutputType::Screen);
    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, 6);
    EXPECT_EQ(frames[0].height, 4);
    EXPECT_EQ(frames[0].stride, int32_t(cv::PixelBufferGetBytesPerRow(pixels)));
    // A presentation time of 2500001/1000000 s arrives as 2500001 us.
    EXPECT_EQ(frames[0].timestampUs, 2500001);
    cf::Release(image);
    cf::Release(noImage);
    cv::PixelBufferRelease(pixels);

    // Audio, by buffer.
    output.SetAudioCallback(recorder.Sound());
    cm::AudioStreamBasicDescription floats;
    // The fractional rate of 48000.9 Hz is expected to arrive as 48000, with the fraction dropped.
    floats.sampleRate = 48000.9;
    floats.formatID = cm::kAudioFormatLinearPCM;
    floats.formatFlags = cm::kAudioFormatFlagIsFloat | cm::kAudioFormatFlagIsPacked;
    // 8 bytes per frame: two channels of 32-bit floats.
    floats.bytesPerFrame = floats.bytesPerPacket = 8;
    floats.framesPerPacket = 1;
    floats.channelsPerFrame = 2;
    floats.bitsPerChannel = 32;
    cm::AudioStreamBasicDescription planar = floats, planarMono = floats, shorts = floats;
    planar.formatFlags |= cm::kAudioFormatFlagIsNonInterleaved;
    planarMono.formatFlags |= cm::kAudioFormatFlagIsNonInterleaved;
    planarMono.channelsPerFrame = 1;
    shorts.formatFlags = cm::kAudioFormatFlagIsPacked;
    shorts.bitsPerChannel = 16;
    struct Case {
        const char* name;
        const cm::AudioStreamBasicDescription* format;  // null: no description
        size_t floatsInData;                            // 0: no data buffer
        int64_t frames;
        bool delivered;
    };
    // In these cases a buffer is delivered when it holds packed 32-bit floats, interleaved or
    // mono, with at least frames x channels of them. 4 stereo frames need 8 floats, so 10 pass,
    // while 7 fail, as does a count of 2^40 frames.
    const Case cases[] = {
        {"interleaved stereo", &floats, 8, 4, true},
        {"more data than frames", &floats, 10, 4, true},
        {"one float short", &floats, 7, 4, false},
        {"frame count beyond the data", &floats, 8, int64_t(1) << 40, false},
        {"non-interleaved stereo", &planar, 8, 4, false},
        {"non-interleaved mono", &planarMono, 4, 4, true},
        {"16-bit integers", &shorts, 8, 4, false},
        {"no description", nullptr, 8, 4, false},
        {"no data buffer", &floats, 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(c.floatsInData);
        // Sample i holds i + 0.25, so the first delivered value is 0.25 and the last is frames x
        // channels - 1 + 0.25. That gives 7.25 for 4 stereo frames, also when the data holds 10
        // floats.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) + 0.25f;
        cm::FormatDescriptionRef format = nullptr;
        if (c.format != nullptr) {
            ASSERT_EQ(cm::AudioFormatDescriptionCreate(*c.format, &format), cf::kStatusOk);
        }
        cm::BlockBufferRef block =
            samples.empty() ? nullptr : cm::BlockBufferCreateWithData(samples.data(), samples.size() * sizeof(float));
        cm::SampleBufferRef sample = nullptr;
        ASSERT_EQ(cm::SampleBufferCreate(block, format, c.frames, at, nullptr, &sample), cf::kStatusOk);
        const size_t before = recorder.audio().size();
        output.StreamDidOutputSampleBuffer(*stream, sample, sc::OutputType::Audio);
        const auto audio = recorder.audio();
        ASSERT_EQ(audio.size(), before + (c.delivered ? 1 : 0));
        if (c.delivered) {
            EXPECT_EQ(audio.back().frameCount, c.frames);
            EXPECT_EQ(audio.back().channels, int32_t(c.format->channelsPerFrame));
            EXPECT_EQ(audio.back().sampleRate, 48000);
            EXPECT_EQ(audio.back().timestampUs, 2500001);
            EXPECT_EQ(audio.back().first, 0.25f);
            EXPECT_EQ(audio.back().last, float(c.frames * c.format->channelsPerFrame - 1) + 0.25f);
        }
        cf::Release(sample);
        cf::Release(block);
        cf::Release(format);
    }
}

}  // namespace
