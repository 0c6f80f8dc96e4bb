// The browser's input in capture mode, from the peer's send to the event posted on the desktop,
// and what a click costs the rest of the connection when the target application does not come
// to the front: the injector then waits its whole activation time (about 120 ms) before it
// posts the click. Right after such a click the peer does something unrelated on the same
// connection: it opens a channel of its own (the core logs the channel's arrival) or asks for
// a lost packet with a NACK (the packet arrives again). Rounds with and without the click
// alternate; the difference of the medians is what the wait adds to that unrelated event.
//
// The core in this process, the answering peer on loopback, in a private network namespace
// (needs root).
//
//   input_delivery_bench [rounds=30]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/media/PairedRounds.h"
#include "core/QivaraServer.h"
#include "log/Log.h"
#include "platform/Desktop.h"
#include "rtc/Description.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/rtc/media/RtpTestSupport.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/webrtc/VideoProbe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProbeLine = "[QVR-WebRTC] Incoming DataChannel from browser: ";

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// When each channel that the peer opened was announced by the core, by label.
class Announcements {
public:
    Announcements() {
        previous = qvrlog::SwapSink(std::make_shared<const qvrlog::Sink>([this](std::string_view text) {
            const auto at = text.find(kProbeLine);
            if (at == std::string_view::npos) return;
            std::string label(text.substr(at + std::strlen(kProbeLine)));
            while (!label.empty() && label.back() == '\n') label.pop_back();
            std::lock_guard<std::mutex> lock(mutex);
            seen[label] = Clock::now();
            changed.notify_all();
        }));
    }
    ~Announcements() { qvrlog::SwapSink(previous); }

    bool Wait(const std::string& label, Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 5s, [&] { return seen.count(label) != 0; })) return false;
        at = seen[label];
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> seen;
    std::shared_ptr<const qvrlog::Sink> previous;
};

struct Bench {
    Announcements announcements;
    QivaraServer core;
    rtctest::AnsweringPeer peer{[] {
        rtctest::AnsweringPeer::Options options;
        options.echoData = false;
        return options;
    }()};
    uint16_t inputStream = 0;
    uint16_t nextStream = 2;  // the peer is the DTLS client: even streams are its own
    int channels = 0;
    sessiontest::VideoProbe video{core.webrtc, peer};

    bool Connect() {
        if (core.Start(0) <= 0) return false;
        const std::string offer = core.webrtc.HandleOffer("{}");
        const std::string sdp = WebRtcSession::ExtractString(offer, "sdp");
        if (sdp.empty()) return false;
        const std::string answer = peer.answer(rtc::Description(sdp, rtc::Description::Type::Offer));
        std::string escaped;
        for (char c : answer) {
            if (c == '\r')
                escaped += "\\r";
            else if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        if (core.webrtc.HandleAnswer("{\"sdp\":\"" + escaped + "\"}") != "{\"status\":\"ok\"}") return false;
        const bool opened = peer.waitData(10s, [&](const std::vector<rtctest::AnsweringPeer::DataEvent>& events) {
            for (const auto& e : events)
                if (e.type == rtc::Message::Control) {
                    inputStream = static_cast<uint16_t>(e.stream);
                    return true;
                }
            return false;
        });
        if (!opened) return false;
        for (int i = 0; i < 500 && !core.webrtc.IsActive(); ++i) std::this_thread::sleep_for(10ms);
        return video.Start();
    }

    void SendInput(const std::string& json) { peer.sendText(inputStream, json); }

    // Milliseconds from the peer's send to the posted event.
    double InputToPosted(int round) {
        const size_t before = desktop::PostedEvents().size();
        const auto begin = Clock::now();
        SendInput("{\"type\":\"mousemove\",\"x\":" + std::to_string(1 + round % 50) + ",\"y\":2}");
        if (!desktop::WaitForPostedEvents(before + 1, 5s)) return -1;
        return Ms(Clock::now() - begin);
    }

    // Milliseconds from the peer's opening a channel to the core's announcing it.
    double ChannelAnnounced(bool afterClick) {
        const std::string label = "probe-" + std::to_string(++channels);
        const uint16_t stream = nextStream;
        nextStream = static_cast<uint16_t>(nextStream + 2);
        const size_t before = desktop::PostedEvents().size();
        if (afterClick) SendInput("{\"type\":\"mousedown\",\"x\":5,\"y\":5,\"button\":0}");
        const auto begin = Clock::now();
        peer.openChannel(stream, label);
        Clock::time_point at;
        const bool announced = announcements.Wait(label, at);
        // The click has had its turn before the next round.
        if (afterClick) desktop::WaitForPostedEvents(before + 1, 5s);
        return announced ? Ms(at - begin) : -1;
    }

    // Milliseconds from the peer's NACK for a lost packet to its arrival.
    double NackAnswered(bool afterClick) {
        uint16_t lost = 0;
        if (!video.LosePacket(lost)) return -1;
        const size_t before = desktop::PostedEvents().size();
        const size_t received = peer.receivedRtp().size();
        if (afterClick) SendInput("{\"type\":\"mousedown\",\"x\":5,\"y\":5,\"button\":0}");
        const auto begin = Clock::now();
        peer.sendRtcp(rtptest::Nack(1, video.Ssrc(), {{lost, 0}}));
        double took = -1;
        for (const auto end = begin + 5s; Clock::now() < end; std::this_thread::sleep_for(100us))
            if (peer.receivedRtp().size() > received) {
                took = Ms(Clock::now() - begin);
                break;
            }
        if (afterClick) desktop::WaitForPostedEvents(before + 1, 5s);
        return took;
    }
};

void PrintRow(const char* name, const std::vector<double>& alone, const std::vector<double>& afterClick) {
    std::printf("%-26s | %8.2f %8.2f | %8.2f %8.2f | %8.2f\n", name, Median(alone), Quantile(alone, 0.95),
                Median(afterClick), Quantile(afterClick, 0.95), Median(afterClick) - Median(alone));
}

}  // namespace

int main(int argc, char** argv) {
    testnet::EnterPrivateNetwork(argc, argv);
    if (!testnet::InPrivateNetwork()) {
        std::fprintf(stderr, "needs root for a private network namespace\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    desktop::Reset();
    const int32_t editor = desktop::CreateProcess("Zorvan");
    desktop::SetFrontmostProcess(desktop::CreateProcess("Other"));
    desktop::WindowSpec spec;
    spec.pid = editor;
    spec.title = "Scene";
    spec.bounds = cg::RectMake(100, 100, 640, 360);
    const cg::WindowID window = desktop::CreateWindow(spec);
    // The editor never comes to the front: every click waits the injector's whole bound.
    desktop::SetActivationDelay(-1ms);

    auto* bench = new Bench();  // lives for the process: the transport's threads end at exit
    if (!bench->Connect()) {
        std::fprintf(stderr, "the peer did not connect\n");
        return 1;
    }
    std::atomic_load(&bench->core.inputInjector)->SetTargetWindow(window);

    std::vector<double> input, channelAlone, channelClick, nackAlone, nackClick;
    for (int r = 0; r < rounds; ++r) {
        input.push_back(bench->InputToPosted(r));
        const bool clickFirst = r % 2 == 0;
        for (bool click : {clickFirst, !clickFirst})
            (click ? channelClick : channelAlone).push_back(bench->ChannelAnnounced(click));
        for (bool click : {clickFirst, !clickFirst})
            (click ? nackClick : nackAlone).push_back(bench->NackAnswered(click));
    }
    const char* names[] = {"input", "channel alone", "channel after a click", "NACK alone", "NACK after a click"};
    int k = 0;
    for (const auto* figures : {&input, &channelAlone, &channelClick, &nackAlone, &nackClick}) {
        if (std::count(figures->begin(), figures->end(), -1.0) > 0) {
            std::fprintf(stderr, "%s: some events never came\n", names[k]);
            return 1;
        }
        ++k;
    }
    std::printf("%d rounds, interleaved; ms. The click's application never comes to the front (wait ~120 ms).\n",
                rounds);
    std::printf("%-26s | %8s %8s\n", "", "p50", "p95");
    std::printf("%-26s | %8.2f %8.2f\n", "peer send -> event posted", Median(input), Quantile(input, 0.95));
    std::printf("%-26s | %17s | %17s | %8s\n", "next unrelated event", "alone p50 / p95", "after click p50/p95",
                "added");
    PrintRow("channel opened: announced", channelAlone, channelClick);
    PrintRow("NACK: packet again", nackAlone, nackClick);
    std::fflush(stdout);
    std::_Exit(0);
}
