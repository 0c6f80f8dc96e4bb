// The BGRA to I420 conversion beside one memcpy of the same frame, and libyuv's ARGBToI420
// (the same byte order, chroma averaged over 2 x 2) beside that memcpy too, in pairs of
// rounds run back to back, the order alternating from pair to pair. Each round converts
// (or copies) one frame several times and counts the thread's CPU time: on a shared
// machine the wall clock also counts the time other processes hold the core.
//
//   media_bench [pairs=300] [frames per round=10]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <libyuv/convert.h>

#include "bench/media/PairedRounds.h"
#include "bench/media/SyntheticFrames.h"
#include "media/BgraToI420.h"

namespace {

struct Planes {
    Planes(int width, int height)
        : w(width),
          h(height),
          chromaWidth((width + 1) / 2),
          bgra(MakeSyntheticFrame(width, height, 0)),
          copy(bgra.size()),
          y(static_cast<size_t>(width) * height),
          u(static_cast<size_t>(chromaWidth) * ((height + 1) / 2)),
          v(u.size()) {}
    int w, h, chromaWidth;
    std::vector<uint8_t> bgra, copy, y, u, v;
};

// Milliseconds of this thread's CPU time per frame over `frames` runs of `step`.
double Round(const std::function<void()>& step, int frames) {
    const double start = Now(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < frames; ++i) step();
    return (Now(CLOCK_THREAD_CPUTIME_ID) - start) * 1000 / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::printf(
        "%d pairs of %d-frame rounds. ms: each side's median of thread CPU time per frame. x: median of the "
        "pair ratios to memcpy, +-95 %% interval of it, (quartiles of the pairs).\n",
        pairs, perRound);
    std::printf("%-10s | %8s %8s %8s | %-23s | %-23s\n", "size", "ours ms", "libyuv", "memcpy", "ours/memcpy x",
                "libyuv/memcpy x");
    const struct { int width, height; } sizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
    for (const auto& size : sizes) {
        Planes p(size.width, size.height);
        const std::function<void()> ours = [&p] {
            BgraToI420(p.bgra.data(), p.w * 4, p.w, p.h, p.y.data(), p.w, p.u.data(), p.chromaWidth, p.v.data(),
                       p.chromaWidth);
        };
        const std::function<void()> libyuv = [&p] {
            libyuv::ARGBToI420(p.bgra.data(), p.w * 4, p.y.data(), p.w, p.u.data(), p.chromaWidth, p.v.data(),
                               p.chromaWidth, p.w, p.h);
        };
        const std::function<void()> copy = [&p] {
            std::memcpy(p.copy.data(), p.bgra.data(), p.bgra.size());
            // The copy must happen although nothing reads it.
            asm volatile("" : : "r"(p.copy.data()) : "memory");
        };
        // A warm-up round each, not counted.
        Round(ours, perRound);
        Round(libyuv, perRound);
        Round(copy, perRound);
        std::vector<double> oursMs, libyuvMs, copyMs;
        for (int i = 0; i < pairs; ++i) {
            if (i % 2 == 0) {
                oursMs.push_back(Round(ours, perRound));
                libyuvMs.push_back(Round(libyuv, perRound));
                copyMs.push_back(Round(copy, perRound));
            } else {
                copyMs.push_back(Round(copy, perRound));
                libyuvMs.push_back(Round(libyuv, perRound));
                oursMs.push_back(Round(ours, perRound));
            }
        }
        char label[16];
        std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
        std::printf("%-10s | %8.3f %8.3f %8.3f | %s | %s\n", label, Median(oursMs), Median(libyuvMs), Median(copyMs),
                    FormatRatio(SummarizePairs(oursMs, copyMs)).c_str(),
                    FormatRatio(SummarizePairs(libyuvMs, copyMs)).c_str());
        std::fflush(stdout);
    }
    return 0;
}
