// The H.264 encoder's latency at a stream's pace: frames go in at 30 per second through the
// interface, as the core hands them over, and each output's delay from its Encode call is
// taken on the output thread. Beside it, in rounds that alternate with the paced ones, the
// encode time of one frame: frame after frame, each out before the next goes in. A
// real-time encoder that keeps pace shows a latency of about one encode time; one that falls
// behind holds the frame being encoded and the newest waiting one, so its latency stays
// below two encode times and it drops the frames it cannot take.
//
//   encode_latency [pairs=8] [frames per round=30] [only the sizes whose label holds this]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/media/PairedRounds.h"
#include "bench/media/SyntheticFrames.h"
#include "media/IVideoEncoder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;

// The core's bit rate for a size at 30 frames per second: 0.1 bit per pixel, within 4000 to
// 10000 kbit/s.
int BitrateKbps(int width, int height) {
    return std::clamp(static_cast<int>(kFps * double(width) * height * 0.1 / 1000), 4000, 10000);
}

class Stream {
public:
    Stream(int w, int h) : width(w), height(h), frames(MakeFrameCycle("screen", w, h)) {
        SetVideoEncoderCallback(encoder.get(), [this](const EncodedFrame& frame) { OnOutput(frame); });
        ok = encoder->Init(w, h, kFps, BitrateKbps(w, h));
    }
    ~Stream() { encoder->Shutdown(); }

    // Milliseconds from each Encode call to its output, for `count` frames at 30 per second;
    // `dropped` counts those that never came out.
    std::vector<double> PacedRound(int count, int& dropped) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushed.clear();
            latencies.clear();
        }
        const auto interval = std::chrono::microseconds(1000000 / kFps);
        auto due = Clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(due);
            due += interval;
            Push();
        }
        encoder->Flush();
        std::lock_guard<std::mutex> lock(mutex);
        dropped = static_cast<int>(pushed.size());  // what came out was taken off
        return latencies;
    }

    // Milliseconds per frame over `count` frames, each out before the next goes in.
    double SerialRound(int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            Push();
            encoder->Flush();
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
    }

    bool ok = false;

private:
    void Push() {
        const int64_t timestampUs = next * 1000000 / kFps;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushed[timestampUs] = Clock::now();
        }
        encoder->Encode(frames[size_t(next) % frames.size()].data(), width * 4, width, height, timestampUs, next == 0);
        ++next;
    }

    void OnOutput(const EncodedFrame& frame) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        // The output's time stamp may be 1 us below the one given (seconds in between).
        auto at = pushed.lower_bound(frame.timestampUs);
        if (at == pushed.end() || at->first - frame.timestampUs > 1) return;
        latencies.push_back(std::chrono::duration<double, std::milli>(now - at->second).count());
        pushed.erase(at);
    }

    const int width, height;
    const std::vector<std::vector<uint8_t>> frames;
    std::unique_ptr<IVideoEncoder> encoder = CreateVideoEncoder();
    int64_t next = 0;  // the caller's thread
    std::mutex mutex;
    std::map<int64_t, Clock::time_point> pushed;  // under mutex: frames not out yet, by time stamp
    std::vector<double> latencies;                // under mutex
};

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : kFps;
    const std::string only = argc > 3 ? argv[3] : "";
    std::printf(
        "%d pairs of %d-frame rounds, paced at %d fps and frame after frame in turn. encode: median ms "
        "per frame one after another; latency: from Encode to the output, over every paced frame that "
        "came out; x: latency p50 / encode.\n",
        pairs, perRound, kFps);
    std::printf("%-10s | %9s | %8s %8s | %5s | %s\n", "size", "encode ms", "p50 ms", "p95 ms", "x", "dropped");
    const struct { int width, height; } sizes[] = {{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
    for (const auto& size : sizes) {
        char label[16];
        std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
        if (std::string(label).find(only) == std::string::npos) continue;
        Stream stream(size.width, size.height);
        if (!stream.ok) {
            std::fprintf(stderr, "%s: set-up failed\n", label);
            return 1;
        }
        int dropped = 0, total = 0;
        stream.SerialRound(perRound);  // warm-up, not counted
        std::vector<double> encodeMs, latencyMs;
        for (int i = 0; i < pairs; ++i) {
            int roundDropped = 0;
            const auto paced = [&] {
                const std::vector<double> round = stream.PacedRound(perRound, roundDropped);
                latencyMs.insert(latencyMs.end(), round.begin(), round.end());
            };
            if (i % 2 == 0) {
                paced();
                encodeMs.push_back(stream.SerialRound(perRound));
            } else {
                encodeMs.push_back(stream.SerialRound(perRound));
                paced();
            }
            dropped += roundDropped;
            total += perRound;
        }
        const double encode = Median(encodeMs), p50 = Quantile(latencyMs, 0.5);
        std::printf("%-10s | %9.1f | %8.1f %8.1f | %5.2f | %d of %d\n", label, encode, p50, Quantile(latencyMs, 0.95),
                    p50 / encode, dropped, total);
        std::fflush(stdout);
    }
    return 0;
}
