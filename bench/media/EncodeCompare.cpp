// The encoders through their interface against the libraries they stand on, called
// directly on the same frames, side by side in one run: H.264 against libyuv + openh264
// with the encoding service's settings but on one thread, in one slice (the service gives
// large pictures slices on threads of openh264's own, so the ratio there is what they
// gain), VP8 against libvpx fed I420. Both sides take frame after frame, each out before
// the next goes in.
//
// The two are measured in pairs of short rounds, one of each, the order alternating from
// pair to pair. A shared virtual machine's speed drifts within seconds, so each side's median
// over a run wanders by far more than the difference being looked for; the ratio within a pair
// does not, as both of its rounds see nearly the same machine, and each pair starts on the
// same frame for both, key frames included. The ratio columns are the medians of the pair
// ratios, with about a 95 % interval of that median and the quartiles of the pairs; the
// absolute columns are each side's own medians, for scale only.
//
// libvpx's VP8 in real time with a positive cpu-used picks its speed frame by frame from
// how long frames take, so the two VP8 sides can settle on different work: kbit/frame apart
// says they did.
//
// Defaults: 16-frame rounds (one cycle of the content) and as many pairs as fit in 60 s per
// row, some 200 for H.264 at 720p. Shorter rounds add the encoders' start
// and drain at each round to the ratio; longer ones leave fewer pairs and more drift within
// each. From one run to the next a row's ratios then move by a few hundredths, where the
// ratio of the two sides' medians over a few long rounds moved by 0.15 and more. The
// interval printed comes from one run's pairs: it cannot see the machine change between
// runs, which is most of what is left.
//
//   encode_compare [pairs, or seconds per row as 60s] [frames per round=16] [only the rows whose label holds this]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include "bench/media/PairedRounds.h"
#include "bench/media/SyntheticFrames.h"
#include "media/IVideoEncoder.h"
#include "media/Vp8Settings.h"

namespace {

constexpr int kFps = 30;
constexpr int kMinPairs = 5;  // a slow row gets these even past its time budget

struct I420 {
    I420(const std::vector<uint8_t>& bgra, int w, int h)
        : width(w), chromaWidth((w + 1) / 2), y(size_t(w) * h), u(size_t(chromaWidth) * ((h + 1) / 2)), v(u.size()) {
        libyuv::ARGBToI420(bgra.data(), w * 4, y.data(), w, u.data(), chromaWidth, v.data(), chromaWidth, w, h);
    }
    int width, chromaWidth;
    std::vector<uint8_t> y, u, v;
};

// One way of encoding a sequence: encode(frame index) for every frame of a round, then
// finish() once the round's frames have all come out.
struct Path {
    virtual ~Path() = default;
    virtual bool encode(int64_t n) = 0;
    virtual void finish() {}
    int64_t bytes = 0;
};

struct InterfacePath : Path {
    InterfacePath(std::unique_ptr<IVideoEncoder> e, void (*setCallback)(IVideoEncoder*, EncodedFrameCallback),
                  const std::vector<std::vector<uint8_t>>& f, int w, int h, int kbps)
        : encoder(std::move(e)), frames(f), width(w), height(h) {
        setCallback(encoder.get(), [this](const EncodedFrame& frame) { delivered += frame.size; });
        ok = encoder->Init(w, h, kFps, kbps);
    }
    ~InterfacePath() override { encoder->Shutdown(); }
    // A real-time encoder drops what it cannot take at once, so a frame goes in only
    // once the one before has come out.
    bool encode(int64_t n) override {
        const bool accepted = encoder->Encode(frames[size_t(n) % frames.size()].data(), width * 4, width, height,
                                              n * 1000000 / kFps, n == 0);
        encoder->Flush();
        return accepted;
    }
    void finish() override {
        encoder->Flush();
        bytes = delivered;
    }
    std::unique_ptr<IVideoEncoder> encoder;
    const std::vector<std::vector<uint8_t>>& frames;
    int width, height;
    std::atomic<int64_t> delivered{0};
    bool ok = false;
};

// libyuv + openh264 on the calling thread, with the settings the encoding service gives
// openh264 for the encoder's Init (2 s key-frame distance, constrained baseline), but one
// thread and one slice.
struct OpenH264Path : Path {
    OpenH264Path(const std::vector<std::vector<uint8_t>>& f, int w, int h, int kbps)
        : frames(f), width(w), height(h), i420(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2)) {
        if (WelsCreateSVCEncoder(&encoder) != 0) return;
        int quiet = WELS_LOG_QUIET;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt p;
        encoder->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = w;
        p.iPicHeight = h;
        p.iTargetBitrate = kbps * 1000;
        p.iRCMode = RC_BITRATE_MODE;
        p.fMaxFrameRate = kFps;
        p.iTemporalLayerNum = 1;
        p.iSpatialLayerNum = 1;
        SSpatialLayerConfig& layer = p.sSpatialLayers[0];
        layer.iVideoWidth = w;
        layer.iVideoHeight = h;
        layer.fFrameRate = kFps;
        layer.iSpatialBitrate = kbps * 1000;
        layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
        layer.uiProfileIdc = PRO_BASELINE;
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        p.uiIntraPeriod = kFps * 2;
        p.iNumRefFrame = 1;
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.bEnableFrameSkip = false;
        p.bEnableSceneChangeDetect = false;
        p.iMultipleThreadIdc = 1;
        p.iEntropyCodingModeFlag = 0;
        p.iMinQp = 1;
        p.iMaxQp = 51;
        ok = encoder->InitializeExt(&p) == 0;
    }
    ~OpenH264Path() override {
        if (encoder == nullptr) return;
        encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }
    bool encode(int64_t n) override {
        const int cw = (width + 1) / 2;
        uint8_t* y = i420.data();
        uint8_t* u = y + size_t(width) * height;
        uint8_t* v = u + size_t(cw) * ((height + 1) / 2);
        libyuv::ARGBToI420(frames[size_t(n) % frames.size()].data(), width * 4, y, width, u, cw, v, cw, width,
                           height);
        SSourcePicture picture{};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = width;
        picture.iPicHeight = height;
        picture.iStride[0] = width;
        picture.iStride[1] = picture.iStride[2] = cw;
        picture.pData[0] = y;
        picture.pData[1] = u;
        picture.pData[2] = v;
        picture.uiTimeStamp = n * 1000 / kFps;
        if (n == 0) encoder->ForceIntraFrame(true);
        SFrameBSInfo info{};
        if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) return false;
        bytes += info.iFrameSizeInBytes;
        return true;
    }
    const std::vector<std::vector<uint8_t>>& frames;
    int width, height;
    std::vector<uint8_t> i420;
    ISVCEncoder* encoder = nullptr;
    bool ok = false;
};

// libvpx on frames already in I420, with the VP8 encoder's configuration.
struct LibvpxPath : Path {
    LibvpxPath(const std::vector<std::vector<uint8_t>>& bgra, int w, int h, int kbps) {
        for (const auto& frame : bgra) frames.emplace_back(frame, w, h);
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
        ApplyVp8Config(cfg, w, h, kFps, kbps);
        if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
        ApplyVp8Controls(&codec);
        width = w;
        height = h;
        ok = true;
    }
    ~LibvpxPath() override {
        if (ok) vpx_codec_destroy(&codec);
    }
    bool encode(int64_t n) override {
        I420& frame = frames[size_t(n) % frames.size()];
        vpx_image_t image;
        vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(width), unsigned(height), 1, frame.y.data());
        image.planes[VPX_PLANE_U] = frame.u.data();
        image.planes[VPX_PLANE_V] = frame.v.data();
        image.stride[VPX_PLANE_Y] = width;
        image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = frame.chromaWidth;
        image.range = VPX_CR_STUDIO_RANGE;
        if (vpx_codec_encode(&codec, &image, n * 1000000 / kFps, 1, n == 0 ? VPX_EFLAG_FORCE_KF : 0,
                             VPX_DL_REALTIME) != VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter))
            if (packet->kind == VPX_CODEC_CX_FRAME_PKT) bytes += int64_t(packet->data.frame.sz);
        return true;
    }
    std::vector<I420> frames;
    vpx_codec_ctx_t codec{};
    int width = 0, height = 0;
    bool ok = false;
};

// One entry per round.
struct Figures {
    std::vector<double> fps, cpuMs;
};

// One round: `count` frames on from `next`; wall clock for the rate, the process's CPU
// time (every thread the path uses) for the cost.
bool Round(Path& path, int64_t& next, int count, Figures& figures) {
    const double wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; ++i)
        if (!path.encode(next++)) return false;
    path.finish();
    const double wallSpent = Now(CLOCK_MONOTONIC) - wall, cpuSpent = Now(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    figures.fps.push_back(count / wallSpent);
    figures.cpuMs.push_back(cpuSpent * 1000 / count);
    return true;
}

struct Case {
    const char* codec;
    int width, height, kbps;
    const char* content;
};

}  // namespace

int main(int argc, char** argv) {
    // "60s" asks for as many pairs as fit in that time, a bare number for that many pairs.
    const std::string length = argc > 1 ? argv[1] : "60s";
    const bool timed = !length.empty() && length.back() == 's';
    const int pairs = timed ? 0 : std::max(1, std::atoi(length.c_str()));
    const double seconds = timed ? std::max(1.0, std::atof(length.c_str())) : 0;
    const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : kFrameCycle;
    const std::string only = argc > 3 ? argv[3] : "";
    const Case cases[] = {
        {"H.264", 1280, 720, 4000, "synthetic"},   {"H.264", 1280, 720, 4000, "screen"},
        {"H.264", 1920, 1080, 8000, "synthetic"},  {"H.264", 1920, 1080, 8000, "screen"},
        {"H.264", 2560, 1440, 10000, "synthetic"}, {"H.264", 2560, 1440, 10000, "screen"},
        {"H.264", 3840, 2160, 10000, "synthetic"}, {"H.264", 3840, 2160, 10000, "screen"},
        {"VP8", 1280, 720, 4000, "synthetic"},     {"VP8", 1280, 720, 4000, "screen"},
        {"VP8", 1920, 1080, 8000, "synthetic"},    {"VP8", 1920, 1080, 8000, "screen"},
    };
    if (timed)
        std::printf("Pairs of %d-frame rounds, iface and lib in turn, for %.0f s per row.\n", perRound, seconds);
    else
        std::printf("%d pairs of %d-frame rounds, iface and lib in turn.\n", pairs, perRound);
    PrintLegend("iface/lib");
    std::printf("%-6s %-10s %-10s | %9s %9s | %8s %8s | %-23s | %-23s | %5s | %s\n", "codec", "size", "content",
                "iface fps", "lib fps", "iface ms", "lib ms", "fps x", "cpu x", "pairs", "kbit/frame iface/lib");
    int status = 0;
    for (const Case& c : cases) {
        char size[16];
        std::snprintf(size, sizeof size, "%dx%d", c.width, c.height);
        if ((std::string(c.codec) + " " + size + " " + c.content).find(only) == std::string::npos) continue;
        const std::vector<std::vector<uint8_t>> frames = MakeFrameCycle(c.content, c.width, c.height);
        const bool h264 = std::string(c.codec) == "H.264";
        std::unique_ptr<InterfacePath> iface =
            h264 ? std::make_unique<InterfacePath>(CreateVideoEncoder(), SetVideoEncoderCallback, frames, c.width,
                                                   c.height, c.kbps)
                 : std::make_unique<InterfacePath>(CreateVp8Encoder(), SetVp8EncoderCallback, frames, c.width,
                                                   c.height, c.kbps);
        std::unique_ptr<Path> lib;
        bool libOk = false;
        if (h264) {
            auto p = std::make_unique<OpenH264Path>(frames, c.width, c.height, c.kbps);
            libOk = p->ok;
            lib = std::move(p);
        } else {
            auto p = std::make_unique<LibvpxPath>(frames, c.width, c.height, c.kbps);
            libOk = p->ok;
            lib = std::move(p);
        }
        if (!iface->ok || !libOk) {
            std::fprintf(stderr, "%s %dx%d: set-up failed\n", c.codec, c.width, c.height);
            status = 1;
            continue;
        }
        Figures a, b;
        int64_t nextA = 0, nextB = 0;
        // A warm-up round each, not counted: first key frame, allocations, caches.
        Figures warm;
        bool ok = Round(*iface, nextA, perRound, warm) && Round(*lib, nextB, perRound, warm);
        const double start = Now(CLOCK_MONOTONIC);
        for (int r = 0; ok; ++r) {
            if (timed ? r >= kMinPairs && Now(CLOCK_MONOTONIC) - start >= seconds : r >= pairs) break;
            ok = r % 2 ? Round(*lib, nextB, perRound, b) && Round(*iface, nextA, perRound, a)
                       : Round(*iface, nextA, perRound, a) && Round(*lib, nextB, perRound, b);
        }
        if (!ok) {
            std::fprintf(stderr, "%s %dx%d: encode failed\n", c.codec, c.width, c.height);
            status = 1;
            continue;
        }
        std::printf("%-6s %-10s %-10s | %9.1f %9.1f | %8.2f %8.2f | %s | %s | %5zu | %.0f / %.0f\n", c.codec, size,
                    c.content, Median(a.fps), Median(b.fps), Median(a.cpuMs), Median(b.cpuMs),
                    FormatRatio(SummarizePairs(a.fps, b.fps)).c_str(),
                    FormatRatio(SummarizePairs(a.cpuMs, b.cpuMs)).c_str(), a.fps.size(),
                    double(iface->bytes) * 8 / 1000 / double(nextA), double(lib->bytes) * 8 / 1000 / double(nextB));
        std::fflush(stdout);
    }
    return status;
}
