// Frames per second of QVR_PushFrame through the export (libQivara loaded with dlopen, the
// session inactive) beside the same encoder driven alone with the same frames, rate, bit
// rate and key frames, in one run. The core's own cost is the difference; it is measured in
// alternating rounds, so that both paths see the same load of a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench/media/SyntheticFrames.h"
#include "core/EncodePolicy.h"
#include "media/IVideoEncoder.h"
#include "platform/Desktop.h"
#include "tools/host/QivaraLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;

enum Codec { kH264 = 0, kVp8 = 1 };
const char* CodecName(int codec) { return codec == kVp8 ? "VP8" : "H.264"; }

constexpr int kFrameCycle = 30;

const std::vector<Frame>& Frames(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<Frame>> cache;
    auto& frames = cache[{width, height}];
    for (int i = static_cast<int>(frames.size()); i < kFrameCycle; ++i)
        frames.push_back(MakeSyntheticFrame(width, height, i));
    return frames;
}

// The encoder alone, driven as the core drives it for pushed frames of a stream that asked
// for no rate: 15 frames per second, the bit rate of the size, the key-frame cadence.
class AloneDriver {
public:
    AloneDriver(int codec, int width, int height)
        : encoder(codec == kVp8 ? CreateVp8Encoder() : CreateVideoEncoder()), width(width), height(height) {
        EncodedFrameCallback count = [this](const EncodedFrame& f) { bytes += f.size; };
        if (codec == kVp8)
            SetVp8EncoderCallback(encoder.get(), count);
        else
            SetVideoEncoderCallback(encoder.get(), count);
        ready = encoder->Init(width, height, kFps, encode_policy::BitrateKbps(width, height, kFps, 4000));
    }
    ~AloneDriver() {
        encoder->Flush();
        encoder->Shutdown();
    }
    bool Push(const Frame& frame) {
        const int64_t nowUs =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        return encoder->Encode(frame.data(), width * 4, width, height, nowUs,
                               encode_policy::CadenceWantsKeyframe(++encodes, kFps));
    }
    bool ready = false;

private:
    static constexpr int kFps = encode_policy::EffectiveFps(0);
    std::unique_ptr<IVideoEncoder> encoder;
    const int width, height;
    uint64_t encodes = 0;
    std::atomic<int64_t> bytes{0};
};

// libQivara as the host uses it: started, with the codec chosen by the start (H.264 switched
// off on the platform makes it VP8), frames pushed through the export.
class ExportDriver {
public:
    ExportDriver(int codec, int width, int height) : width(width), height(height) {
        static qvrhost::QivaraLibrary* const library = new qvrhost::QivaraLibrary();
        if (!library->Complete()) return;
        qvr = &library->api;
        qvr->StopServer();
        desktop::Faults faults;
        faults.compressionSessionCreateFails = codec == kVp8;
        desktop::SetFaults(faults);
        ready = qvr->StartServer(0) > 0;
        desktop::SetFaults(desktop::Faults{});
        // A frame of another size first: the measured ones then begin with a set-up, as the
        // encoder alone does.
        const auto& small = Frames(64, 64);
        if (ready) qvr->PushFrame(small[0].data(), 64, 64, 64 * 4);
    }
    ~ExportDriver() {
        if (qvr) qvr->StopServer();
    }
    bool Push(const Frame& frame) { return qvr->PushFrame(frame.data(), width, height, width * 4); }
    bool ready = false;

private:
    const qvrhost::QivaraApi* qvr = nullptr;
    const int width, height;
};

template <typename Driver>
void RunDriver(benchmark::State& state) {
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    Driver driver(static_cast<int>(state.range(0)), width, height);
    if (!driver.ready) return state.SkipWithError("could not start");
    const auto& frames = Frames(width, height);
    int64_t n = 0;
    for (auto _ : state) {
        if (!driver.Push(frames[static_cast<size_t>(n++ % kFrameCycle)])) return state.SkipWithError("refused");
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_EncoderAlone(benchmark::State& state) { RunDriver<AloneDriver>(state); }
void BM_PushFrameExport(benchmark::State& state) { RunDriver<ExportDriver>(state); }

// Wall time per frame of each path, in rounds that alternate between them; the medians of
// the rounds are compared.
void CompareInRounds(int codec, int width, int height, int rounds, int framesPerRound) {
    AloneDriver alone(codec, width, height);
    ExportDriver core(codec, width, height);
    if (!alone.ready || !core.ready) return;
    const auto& frames = Frames(width, height);
    auto round = [&](auto& driver, int& next) {
        const auto begin = Clock::now();
        for (int i = 0; i < framesPerRound; ++i) driver.Push(frames[static_cast<size_t>(next++ % kFrameCycle)]);
        return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / framesPerRound;
    };
    std::vector<double> aloneMs, exportMs;
    int aloneNext = 0, exportNext = 0;
    for (int r = 0; r < rounds; ++r) {
        aloneMs.push_back(round(alone, aloneNext));
        exportMs.push_back(round(core, exportNext));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double a = median(aloneMs), e = median(exportMs);
    std::printf("core overhead %-5s %4dx%-4d: export %7.3f ms/frame, encoder alone %7.3f ms/frame, "
                "ratio %.4f (%+.2f %%, %+.1f us)\n",
                CodecName(codec), width, height, e, a, e / a, (e / a - 1.0) * 100.0, (e - a) * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::pair<int, int> sizes[] = {{1280, 720}, {1920, 1080}};
    for (int codec : {kH264, kVp8})
        for (auto [w, h] : sizes)
            for (auto [name, fn] : {std::pair{"BM_EncoderAlone", &BM_EncoderAlone},
                                    std::pair{"BM_PushFrameExport", &BM_PushFrameExport}})
                benchmark::RegisterBenchmark(name, fn)->Args({codec, w, h})->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int codec : {kH264, kVp8}) {
        for (auto [w, h] : sizes) CompareInRounds(codec, w, h, 15, 20);
        // The core copies no pixels, so its own cost does not grow with the frame; where the
        // encoder costs little it shows in microseconds.
        CompareInRounds(codec, 64, 64, 41, 200);
    }
    return 0;
}
