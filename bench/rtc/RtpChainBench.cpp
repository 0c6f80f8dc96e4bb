// The sending path of a 1080p H.264 video track on one core: access unit to RTP packets
// through the packetizer, the sender reporter and the NACK responder, as a track runs it.
#include <benchmark/benchmark.h>

#include <random>

#include "rtc/H264RtpPacketizer.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"

namespace {

using rtc::binary;
using rtc::byte;

// An Annex B access unit with 4-byte start codes made of NAL units of the given sizes;
// the content is noise without zero octets, as emulation prevention leaves slices.
binary AccessUnit(std::initializer_list<std::pair<uint8_t, size_t>> nals, uint32_t seed) {
    std::mt19937 random(seed);
    binary au;
    for (const auto& [header, size] : nals) {
        au.insert(au.end(), {byte{0}, byte{0}, byte{0}, byte{1}, static_cast<byte>(header)});
        for (size_t i = 1; i < size; ++i) au.push_back(static_cast<byte>(1 + random() % 255));
    }
    return au;
}

// An IDR picture of about 200 KB as a hardware encoder delivers it at 1080p: parameter
// sets, then four slices; and a P picture of one 20 KB slice.
const binary& Idr() {
    static const binary au = AccessUnit({{0x67, 22}, {0x68, 6}, {0x65, 50000}, {0x65, 50000}, {0x65, 50000},
                                         {0x65, 50000}},
                                        1);
    return au;
}

const binary& PFrame() {
    static const binary au = AccessUnit({{0x41, 20000}}, 2);
    return au;
}

// Where the chain's packets and reports go: the transport.
struct Transport {
    uint64_t packets = 0;
    uint64_t bytes = 0;

    void deliver(const rtc::message_ptr& message) {
        // The SRTP protect step of the transport belongs here.
        ++packets;
        bytes += message->size();
        benchmark::DoNotOptimize(message->data());
    }
};

void RunChain(benchmark::State& state, const std::vector<const binary*>& pictures) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x1234, "bench", 96, 90000);
    auto head = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::LongStartSequence,
                                                         config, 1220);
    head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    head->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));

    Transport transport;
    const rtc::message_callback send = [&](rtc::message_ptr m) { transport.deliver(m); };
    uint64_t frameBytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const binary& picture = *pictures[next];
        next = (next + 1) % pictures.size();
        config->timestamp += 3000;  // 30 frames per second
        // The track hands the chain one message holding a copy of the access unit.
        rtc::message_vector messages{rtc::make_message(binary(picture))};
        head->outgoingChain(messages, send);
        for (const auto& m : messages) transport.deliver(m);
        frameBytes += picture.size();
    }
    // Shown per second with SI prefixes: bytes=5G/s is 5000 MB/s of access units.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(frameBytes), benchmark::Counter::kIsRate);
    state.counters["packets"] = benchmark::Counter(static_cast<double>(transport.packets), benchmark::Counter::kIsRate);
}

void BM_H264Idr(benchmark::State& state) { RunChain(state, {&Idr()}); }
void BM_H264PFrame(benchmark::State& state) { RunChain(state, {&PFrame()}); }

// One second of a stream with a key frame every 30 pictures.
void BM_H264Gop30(benchmark::State& state) {
    std::vector<const binary*> gop{&Idr()};
    gop.resize(30, &PFrame());
    RunChain(state, gop);
}

BENCHMARK(BM_H264Idr);
BENCHMARK(BM_H264PFrame);
BENCHMARK(BM_H264Gop30);

}  // namespace
