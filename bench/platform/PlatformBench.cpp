// Cost of the stand-in's two heavy services: one H.264 frame, from drawing a new BGRA
// picture to its delivery on the session's thread (conversion to I420 and encoding
// included), and one captured display frame, composed of three windows and scaled.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "platform/Desktop.h"
#include "platform/PixelBuffer.h"
#include "platform/ScreenCapture.h"
#include "platform/VideoEncoding.h"
#include "platform/internal/Clock.h"

namespace {

// Shared with the encoder's output callback through the session's refCon pointer; `count` is only
// touched under `mutex`.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Takes the `Delivered` given at session creation back from `refCon` and counts one output, waking
// any waiter; the status, flags and sample buffer are not looked at.
void OnOutput(void* refCon, void*, cf::Status, vt::EncodeInfoFlags, cm::SampleBufferRef) {
    auto* delivered = static_cast<Delivered*>(refCon);
    std::lock_guard<std::mutex> lock(delivered->mutex);
    ++delivered->count;
    delivered->changed.notify_all();
}

// Each iteration redraws the whole picture, encodes it and waits for the session to finish, so the
// timed span holds drawing, conversion, encoding and delivery of one frame.
void EncodeFrame(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    Delivered delivered;
    vt::CompressionSessionRef session = nullptr;
    vt::CompressionSessionCreate(width, height, vt::kCodecTypeH264, nullptr, nullptr, OnOutput, &delivered,
                                 &session);
    cf::NumberRef rate = cf::NumberCreateSInt32(4000000);
    vt::SessionSetProperty(session, vt::kPropertyKeyAverageBitRate, rate);
    cf::Release(rate);
    vt::CompressionSessionPrepareToEncodeFrames(session);
    cv::PixelBufferRef pixels = nullptr;
    cv::PixelBufferCreate(width, height, cv::kPixelFormat32BGRA, nullptr, &pixels);
    // The base address stays locked for the whole run so the loop writes straight into the buffer;
    // it is unlocked after the loop.
    cv::PixelBufferLockBaseAddress(pixels, 0);
    uint8_t* base = cv::PixelBufferGetBaseAddress(pixels);
    const size_t stride = cv::PixelBufferGetBytesPerRow(pixels);
    int64_t frame = 0;
    for (auto _ : state) {
        // A moving gradient, so that every frame has something new to encode.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Rows start at the buffer's own bytes per row, which may be larger than `width *
                // 4`.
                uint8_t* p = base + y * stride + x * 4;
                // Blue shifts by one step per frame and wraps every 256 frames, so no two frames
                // in a row are equal.
                p[0] = uint8_t(x + frame);
                p[1] = uint8_t(y);
                p[2] = uint8_t(x ^ y);
                p[3] = 255;
            }
        // Time stamps are in microseconds at 30 fps: frame 3 is stamped 99999 / 1000000 s.
        vt::CompressionSessionEncodeFrame(session, pixels, cm::TimeMake(frame * 33333, 1000000),
                                          cm::kTimeInvalid, nullptr, nullptr, nullptr);
        // Completing all pending frames here makes each iteration end only after its output.
        vt::CompressionSessionCompleteFrames(session, cm::kTimeInvalid);
        ++frame;
    }
    cv::PixelBufferUnlockBaseAddress(pixels, 0);
    cv::PixelBufferRelease(pixels);
    vt::CompressionSessionInvalidate(session);
    cf::Release(session);
    // One item per iteration, so the reported rate is frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts screen buffers and wakes the benchmark at every one.
class Counter : public sc::StreamOutput {
public:
    void StreamDidOutputSampleBuffer(sc::Stream&, cm::SampleBufferRef, sc::OutputType) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++frames;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int64_t frames = 0;
};

void CaptureDisplayFrame(benchmark::State& state) {
    desktop::Reset();
    const int32_t pid = desktop::CreateProcess("Bench");
    for (int i = 0; i < 3; ++i) {
        desktop::WindowSpec spec;
        spec.pid = pid;
        // Windows step 300 right and 100 down, at (100,100), (400,200) and (700,300), so 900 x 700
        // windows overlap.
        spec.bounds = cg::RectMake(100 + i * 300, 100 + i * 100, 900, 700);
        // Each window gets one channel at 0x40: i = 1 gives 0xFF004000.
        spec.content.picture = desktop::Picture::Filled(900, 700, 0xFF000000u | uint32_t(0x40 << (i * 8)));
        desktop::CreateWindow(spec);
    }
    // The handler gets a copy of this pointer and fills the slot it points at; the semaphore wait
    // makes the result visible before use.
    auto content = std::make_shared<std::shared_ptr<sc::ShareableContent>>();
    auto got = dispatch::SemaphoreCreate(0);
    sc::ShareableContent::GetWithCompletionHandler([content, got](auto c, auto) {
        *content = c;
        dispatch::SemaphoreSignal(got);
    });
    dispatch::SemaphoreWait(got, dispatch::kTimeForever);
    auto config = std::make_shared<sc::StreamConfiguration>();
    config->SetWidth(int32_t(state.range(0)));
    config->SetHeight(int32_t(state.range(1)));
    // Frames come at most at the display's 60 Hz: a manual clock moves to each tick at once,
    // so that a frame costs only its making and delivery.
    const auto clock = std::make_shared<dispatch::internal::ManualClock>();
    // The clock is installed before the stream is made and cleared only after the stream is gone.
    dispatch::internal::SetClock(clock);
    const std::chrono::nanoseconds tick(16666667);
    config->SetMinimumFrameInterval(cm::TimeMake(1, 60));
    auto stream =
        sc::Stream::Create(sc::ContentFilter::CreateWithDisplay((*content)->Displays()[0], {}), config);
    auto counter = std::make_shared<Counter>();
    stream->AddStreamOutput(counter, sc::OutputType::Screen,
                            dispatch::GetGlobalQueue(dispatch::QualityOfService::UserInteractive), nullptr);
    stream->StartCapture(nullptr);
    int64_t seen = 0;
    for (auto _ : state) {
        // The first iteration advances by zero to take the frame capture starts with; each later
        // one moves one 60 Hz tick.
        clock->Advance(seen == 0 ? std::chrono::nanoseconds(0) : tick);
        std::unique_lock<std::mutex> lock(counter->mutex);
        // Waiting for more than `seen` and then taking the new count means a burst of frames is
        // absorbed in one iteration.
        counter->changed.wait(lock, [&] { return counter->frames > seen; });
        seen = counter->frames;
    }
    stream->StopCapture(nullptr);
    stream.reset();
    dispatch::internal::SetClock(nullptr);
    desktop::Reset();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CaptureDisplayFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
