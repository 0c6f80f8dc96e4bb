// Our side of the VP8 comparison with ffmpeg (vp8_ffmpeg_compare.sh beside this file runs
// it): the frames both are fed, our encoder on them, and the table.
//
//   vp8_ffmpeg_compare frames CONTENT WIDTH HEIGHT FILE
//       one cycle of "synthetic" or "screen" content as raw BGRA, frame after frame
//   vp8_ffmpeg_compare encode FILE WIDTH HEIGHT KBPS FRAMES
//       the VP8 encoder through its interface on FRAMES frames read from FILE, which is
//       read again from the start when it runs out, as ffmpeg's -stream_loop does; prints
//       "FRAMES WALL_S CPU_S BYTES" for the span from Init to Shutdown
//   vp8_ffmpeg_compare heading
//   vp8_ffmpeg_compare row LABEL < ROUNDS
//       one row of the table from rounds "PAIR ours|ffmpeg FRAMES WALL_S CPU_S BYTES"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/media/PairedRounds.h"
#include "bench/media/SyntheticFrames.h"
#include "media/IVideoEncoder.h"

namespace {

constexpr int kFps = 30;

int WriteFrames(const std::string& content, int width, int height, const char* path) {
    if (content != "synthetic" && content != "screen") {
        std::fprintf(stderr, "frames: content is synthetic or screen, not %s\n", content.c_str());
        return 2;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), std::fclose);
    if (!file) {
        std::fprintf(stderr, "frames: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    for (const std::vector<uint8_t>& frame : MakeFrameCycle(content, width, height))
        if (std::fwrite(frame.data(), 1, frame.size(), file.get()) != frame.size()) {
            std::fprintf(stderr, "frames: short write to %s\n", path);
            return 1;
        }
    return std::fflush(file.get()) == 0 ? 0 : 1;
}

// Counts what ffmpeg's -benchmark counts for its run: reading the frames, converting them,
// encoding, and the encoder's set-up and tear-down.
int Encode(const char* path, int width, int height, int kbps, int64_t count) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) {
        std::fprintf(stderr, "encode: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Unbuffered, each frame is read straight into place, as ffmpeg reads a frame-sized packet.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    auto readFrame = [&] { return std::fread(frame.data(), 1, frame.size(), file.get()) == frame.size(); };

    std::unique_ptr<IVideoEncoder> encoder = CreateVp8Encoder();
    std::atomic<int64_t> bytes{0};
    SetVp8EncoderCallback(encoder.get(), [&bytes](const EncodedFrame& f) { bytes += f.size; });
    const double wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    if (!encoder->Init(width, height, kFps, kbps)) {
        std::fprintf(stderr, "encode: set-up failed\n");
        return 1;
    }
    for (int64_t n = 0; n < count; ++n) {
        if (!readFrame()) {
            std::rewind(file.get());
            if (!readFrame()) {
                std::fprintf(stderr, "encode: %s holds no whole %dx%d frame\n", path, width, height);
                return 1;
            }
        }
        if (!encoder->Encode(frame.data(), width * 4, width, height, n * 1000000 / kFps, n == 0)) {
            std::fprintf(stderr, "encode: frame %lld refused\n", static_cast<long long>(n));
            return 1;
        }
    }
    encoder->Flush();
    encoder->Shutdown();
    const double wallSpent = Now(CLOCK_MONOTONIC) - wall, cpuSpent = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    std::printf("%lld %.6f %.6f %lld\n", static_cast<long long>(count), wallSpent, cpuSpent,
                static_cast<long long>(bytes.load()));
    return 0;
}

void Heading() {
    PrintLegend("ours/ffmpeg");
    std::printf("%-26s | %8s %8s | %8s %8s | %-23s | %-23s | %5s | %s\n", "row", "ours fps", "ff fps", "ours ms",
                "ff ms", "fps x", "cpu x", "pairs", "kbit/frame ours/ff");
}

struct Round {
    double frames = 0, wallS = 0, cpuS = 0, bytes = 0;
};

struct Side {
    std::vector<double> fps, cpuMs;
    double kbit = 0, frames = 0;
};

int Row(const char* label) {
    // Pair number -> the two sides' rounds; a pair missing either side is left out.
    std::map<long, std::map<std::string, Round>> pairs;
    long pair = 0;
    char who[16];
    Round r;
    while (std::scanf("%ld %15s %lf %lf %lf %lf", &pair, who, &r.frames, &r.wallS, &r.cpuS, &r.bytes) == 6)
        if (r.frames > 0 && r.wallS > 0) pairs[pair][who] = r;
    Side ours, theirs;
    for (const auto& [number, sides] : pairs) {
        if (sides.count("ours") == 0 || sides.count("ffmpeg") == 0) continue;
        for (const auto& [name, side] : {std::make_pair("ours", &ours), std::make_pair("ffmpeg", &theirs)}) {
            const Round& round = sides.at(name);
            side->fps.push_back(round.frames / round.wallS);
            side->cpuMs.push_back(round.cpuS * 1000 / round.frames);
            side->kbit += round.bytes * 8 / 1000;
            side->frames += round.frames;
        }
    }
    if (ours.fps.empty()) {
        std::fprintf(stderr, "%s: no complete pair of rounds\n", label);
        return 1;
    }
    std::printf("%-26s | %8.1f %8.1f | %8.2f %8.2f | %s | %s | %5zu | %.0f / %.0f\n", label, Median(ours.fps),
                Median(theirs.fps), Median(ours.cpuMs), Median(theirs.cpuMs),
                FormatRatio(SummarizePairs(ours.fps, theirs.fps)).c_str(),
                FormatRatio(SummarizePairs(ours.cpuMs, theirs.cpuMs)).c_str(), ours.fps.size(), ours.kbit / ours.frames,
                theirs.kbit / theirs.frames);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: vp8_ffmpeg_compare frames CONTENT WIDTH HEIGHT FILE\n"
                 "       vp8_ffmpeg_compare encode FILE WIDTH HEIGHT KBPS FRAMES\n"
                 "       vp8_ffmpeg_compare heading\n"
                 "       vp8_ffmpeg_compare row LABEL < ROUNDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Frame sizes as the encoder takes them: even, for I420's chroma.
    auto size = [](const char* text) {
        const int value = std::atoi(text);
        return value > 0 && value % 2 == 0 && value <= 8192 ? value : 0;
    };
    if (mode == "frames" && argc == 6 && size(argv[3]) && size(argv[4]))
        return WriteFrames(argv[2], size(argv[3]), size(argv[4]), argv[5]);
    if (mode == "encode" && argc == 7 && size(argv[3]) && size(argv[4]) && std::atoi(argv[5]) > 0 &&
        std::atoll(argv[6]) > 0)
        return Encode(argv[2], size(argv[3]), size(argv[4]), std::atoi(argv[5]), std::atoll(argv[6]));
    if (mode == "heading" && argc == 2) {
        Heading();
        return 0;
    }
    if (mode == "row" && argc == 3) return Row(argv[2]);
    return Usage();
}
