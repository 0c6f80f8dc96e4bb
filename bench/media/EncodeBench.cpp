#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/media/SyntheticFrames.h"
#include "media/IVideoEncoder.h"

namespace {

using CallbackSetter = void (*)(IVideoEncoder*, EncodedFrameCallback);

// Frames per second of the whole Encode path (conversion, encoding and delivery) on moving
// screen-like content at the bit rate a stream of that size gets. The H.264 output comes on
// the session's thread; Encode holds back once a few frames are in hand, so the rate of
// Encode calls is the rate of finished frames.
void RunEncode(benchmark::State& state, IVideoEncoder& encoder, CallbackSetter setCallback) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int kbps = static_cast<int>(state.range(2));
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(MakeSyntheticFrame(w, h, i));

    std::atomic<int64_t> bytes{0}, delivered{0};
    setCallback(&encoder, [&](const EncodedFrame& f) {
        bytes += f.size;
        ++delivered;
    });
    if (!encoder.Init(w, h, 30, kbps)) {
        state.SkipWithError("Init failed");
        return;
    }
    int64_t n = 0;
    for (auto _ : state) {
        const auto& frame = frames[n % frames.size()];
        if (!encoder.Encode(frame.data(), w * 4, w, h, n * 33333, n % 300 == 0)) {
            state.SkipWithError("Encode failed");
            break;
        }
        ++n;
    }
    encoder.Flush();
    encoder.Shutdown();
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["kbit_per_frame"] =
        delivered ? static_cast<double>(bytes) * 8.0 / 1000.0 / static_cast<double>(delivered) : 0.0;
}

void BM_Vp8Encode(benchmark::State& state) {
    auto encoder = CreateVp8Encoder();
    RunEncode(state, *encoder, SetVp8EncoderCallback);
}

void BM_H264Encode(benchmark::State& state) {
    auto encoder = CreateVideoEncoder();
    RunEncode(state, *encoder, SetVideoEncoderCallback);
}

}  // namespace

BENCHMARK(BM_Vp8Encode)->Args({1280, 720, 4000})->Args({1920, 1080, 8000})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264Encode)->Args({1280, 720, 4000})->Args({1920, 1080, 8000})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
