// A host that quits while a browser is connected and frames are being pushed: it loads
// libQivara, starts the server, pushes frames from threads of its own and, on "exit" from
// its standard input, returns from main without stopping anything, as an editor that quits.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tools/host/QivaraLibrary.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

constexpr int kPushers = 2;
// As fast as an editor renders; unpaced pushers starve the connection being set up on a
// small or instrumented machine, which no host does.
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / 60);

// Trivially destructible, so that the pushing threads may go on reading them during exit.
uint8_t gFrames[kPushers][kWidth * kHeight * 4];

}  // namespace

int main() {
    // Never unloaded, as in the host.
    static const qvrhost::QivaraLibrary* const library = new qvrhost::QivaraLibrary();
    if (!library->Complete()) {
        std::fprintf(stderr, "exit host: libQivara incomplete: %s\n", library->Error().c_str());
        return 2;
    }
    const qvrhost::QivaraApi& qvr = library->api;
    const int port = qvr.StartServer(0);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    if (port <= 0) return 3;

    // Several render threads keep the core busy, so that some are always inside or
    // waiting at the encoder when the process ends.
    for (int t = 0; t < kPushers; ++t)
        std::thread([&qvr, t] {
            uint8_t* frame = gFrames[t];
            auto next = std::chrono::steady_clock::now();
            for (uint32_t i = 0;; ++i) {
                next += kFrameInterval;
                std::this_thread::sleep_until(next);
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < kWidth; x += 8) frame[(y * kWidth + x) * 4] = static_cast<uint8_t>(x + y + i);
                qvr.PushFrame(frame, kWidth, kHeight, kWidth * 4);
            }
        }).detach();

    std::string line;
    while (std::getline(std::cin, line) && line != "exit") {
    }
    return 0;
}
