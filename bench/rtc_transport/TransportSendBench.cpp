// Cost of the media send path on the sending thread: a track's chain (packetizer, sender
// reporter, NACK responder), SRTP protection and the hand-over to ICE, against the
// in-process answering peer over loopback in a private network namespace.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Track.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/Netns.h"

namespace {

using namespace std::chrono_literals;

// One connected pair, set up once for all runs.
struct Connected {
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    rtc::PeerConnection pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(42, "bench", 96, 90000);
    rtctest::AnsweringPeer peer{{"active", false, true, false}};

    Connected() {
        rtc::Description::Video video("video");
        video.addH264Codec(96);
        video.addSSRC(42, "bench");
        track = pc.addTrack(video);
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(
            rtc::H264RtpPacketizer::Separator::LongStartSequence, config, 1220);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        track->setMediaHandler(packetizer);
        pc.onStateChange([this](rtc::PeerConnection::State state) {
            std::lock_guard lock(mutex);
            connected = state == rtc::PeerConnection::State::Connected;
            cv.notify_all();
        });
        pc.setLocalDescription();
        pc.setRemoteDescription(
            rtc::Description(peer.answer(*pc.localDescription()), rtc::Description::Type::Answer));
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [this] { return connected; });
    }
    ~Connected() { pc.close(); }
};

Connected& pair() {
    static auto* instance = new Connected();  // lives for the process: its threads end at exit
    return *instance;
}

// An Annex B access unit of `size` bytes: one IDR slice of random payload.
rtc::binary accessUnit(size_t size) {
    std::mt19937 random(7);
    rtc::binary unit(size);
    for (auto& b : unit) b = static_cast<std::byte>(random());
    unit[0] = unit[1] = unit[2] = std::byte{0};
    unit[3] = std::byte{1};
    unit[4] = std::byte{0x65};
    return unit;
}

void BM_TrackSendAccessUnit(benchmark::State& state) {
    auto& p = pair();
    if (!p.track->isOpen()) {
        state.SkipWithError("not connected (needs root for a private network namespace)");
        return;
    }
    const rtc::binary unit = accessUnit(static_cast<size_t>(state.range(0)));
    uint32_t timestamp = 0;
    for (auto _ : state) {
        p.config->timestamp = timestamp += 3000;
        benchmark::DoNotOptimize(p.track->send(unit));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["packets/frame"] = static_cast<double>((state.range(0) + 1219) / 1220);
}
// A P-frame, a key frame of 640x360 and one of 1920x1080 at moderate bit rates.
BENCHMARK(BM_TrackSendAccessUnit)->Arg(4000)->Arg(40000)->Arg(200000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    rtctest::EnterPrivateNetwork(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
