#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <libyuv/convert.h>

#include "bench/media/SyntheticFrames.h"
#include "media/BgraToI420.h"

namespace {

struct Planes {
    Planes(int width, int height)
        : bgra(MakeSyntheticFrame(width, height, 0)),
          copy(bgra.size()),
          y(static_cast<size_t>(width) * height),
          u(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2)),
          v(u.size()) {}
    std::vector<uint8_t> bgra, copy, y, u, v;
};

// Runs `step` on one frame of the benchmark's size per iteration; counts frames and bytes.
template <typename Step>
void RunPerFrame(benchmark::State& state, Step step) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Planes p(w, h);
    for (auto _ : state) {
        step(p, w, h);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{w} * h * 4);
}

void BM_BgraToI420(benchmark::State& state) {
    RunPerFrame(state, [](Planes& p, int w, int h) {
        BgraToI420(p.bgra.data(), w * 4, w, h, p.y.data(), w, p.u.data(), (w + 1) / 2, p.v.data(),
                   (w + 1) / 2);
    });
}

// libyuv's "ARGB" is the byte order B, G, R, A: the same frames as above.
void BM_LibyuvARGBToI420(benchmark::State& state) {
    RunPerFrame(state, [](Planes& p, int w, int h) {
        libyuv::ARGBToI420(p.bgra.data(), w * 4, p.y.data(), w, p.u.data(), (w + 1) / 2,
                           p.v.data(), (w + 1) / 2, w, h);
    });
}

void BM_MemcpyFrame(benchmark::State& state) {
    RunPerFrame(state, [](Planes& p, int, int) {
        std::memcpy(p.copy.data(), p.bgra.data(), p.bgra.size());
    });
}

}  // namespace

BENCHMARK(BM_BgraToI420)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_LibyuvARGBToI420)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_MemcpyFrame)->Args({1280, 720})->Args({1920, 1080});
