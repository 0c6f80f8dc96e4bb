#include <benchmark/benchmark.h>

#include <vector>

#include "bench/media/SyntheticFrames.h"
#include "media/IVideoEncoder.h"

namespace {

// Frames per second of the whole Encode call (conversion, encoding and delivery) on moving
// screen-like content at the bit rate a stream of that size gets.
void BM_Vp8Encode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int kbps = static_cast<int>(state.range(2));
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(MakeSyntheticFrame(w, h, i));

    auto encoder = CreateVp8Encoder();
    int64_t bytes = 0;
    SetVp8EncoderCallback(encoder.get(), [&bytes](const EncodedFrame& f) { bytes += f.size; });
    if (!encoder->Init(w, h, 30, kbps)) {
        state.SkipWithError("Init failed");
        return;
    }
    int64_t n = 0;
    for (auto _ : state) {
        const auto& frame = frames[n % frames.size()];
        if (!encoder->Encode(frame.data(), w * 4, w, h, n * 33333, n % 300 == 0)) {
            state.SkipWithError("Encode failed");
            break;
        }
        ++n;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["kbit_per_frame"] = n ? bytes * 8.0 / 1000.0 / static_cast<double>(n) : 0.0;
}

}  // namespace

BENCHMARK(BM_Vp8Encode)->Args({1280, 720, 4000})->Args({1920, 1080, 8000})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
