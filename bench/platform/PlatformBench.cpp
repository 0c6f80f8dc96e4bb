// Cost of one H.264 frame of the stand-in encoder, from drawing a new BGRA picture to
// its delivery on the session's thread (conversion to I420 and encoding included).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "platform/Desktop.h"
#include "platform/PixelBuffer.h"
#include "platform/VideoEncoding.h"

namespace {

struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

void OnOutput(void* refCon, void*, cf::Status, vt::EncodeInfoFlags, cm::SampleBufferRef) {
    auto* delivered = static_cast<Delivered*>(refCon);
    std::lock_guard<std::mutex> lock(delivered->mutex);
    ++delivered->count;
    delivered->changed.notify_all();
}

void EncodeFrame(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    Delivered delivered;
    vt::CompressionSessionRef session = nullptr;
    vt::CompressionSessionCreate(width, height, vt::kCodecTypeH264, nullptr, nullptr, OnOutput, &delivered, &session);
    cf::NumberRef rate = cf::NumberCreateSInt32(4000000);
    vt::SessionSetProperty(session, vt::kPropertyKeyAverageBitRate, rate);
    cf::Release(rate);
    vt::CompressionSessionPrepareToEncodeFrames(session);
    cv::PixelBufferRef pixels = nullptr;
    cv::PixelBufferCreate(width, height, cv::kPixelFormat32BGRA, nullptr, &pixels);
    cv::PixelBufferLockBaseAddress(pixels, 0);
    uint8_t* base = cv::PixelBufferGetBaseAddress(pixels);
    const size_t stride = cv::PixelBufferGetBytesPerRow(pixels);
    int64_t frame = 0;
    for (auto _ : state) {
        // A moving gradient, so that every frame has something new to encode.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = base + y * stride + x * 4;
                p[0] = uint8_t(x + frame);
                p[1] = uint8_t(y);
                p[2] = uint8_t(x ^ y);
                p[3] = 255;
            }
        vt::CompressionSessionEncodeFrame(session, pixels, cm::TimeMake(frame * 33333, 1000000), cm::kTimeInvalid,
                                          nullptr, nullptr, nullptr);
        vt::CompressionSessionCompleteFrames(session, cm::kTimeInvalid);
        ++frame;
    }
    cv::PixelBufferUnlockBaseAddress(pixels, 0);
    cv::PixelBufferRelease(pixels);
    vt::CompressionSessionInvalidate(session);
    cf::Release(session);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
