// Requests on a kept-alive connection, as the page sends browser input and signaling
// steps: the time from sending a request to having read its whole answer. The first
// request of each connection is made outside the timing, so every timed one is a second
// or later request (the server ends a connection after 100).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "signaling/HttpSignaling.h"
#include "tests/support/RawHttp.h"

namespace {

void Exchange(benchmark::State& state, const std::string& method, const std::string& path, const std::string& body) {
    HttpSignalingCallbacks callbacks;
    callbacks.handleInput = [](const std::string&) {};
    callbacks.getIceCandidates = [] { return std::string("[{\"candidate\":\"candidate:1 1 udp 1 127.0.0.1 9 typ host\"}]"); };
    callbacks.addIceCandidate = [](const std::string&) { return std::string("{\"status\":\"ok\"}"); };
    HttpSignaling server;
    const int port = server.Start(0, callbacks);
    const std::string request = testhttp::Request(method, path, port, body, {{"Origin", "http://127.0.0.1:8080"}});
    testhttp::Response response;
    std::unique_ptr<testhttp::Connection> connection;
    auto reconnect = [&] {
        connection = std::make_unique<testhttp::Connection>(port);
        return connection->Send(request) && connection->Read(response) && response.status == 200;
    };
    if (port <= 0 || !reconnect()) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        if (!connection->Send(request) || !connection->Read(response) || response.status != 200) {
            state.SkipWithError("no answer");
            break;
        }
        if (response.Header("Connection") == "close") {
            state.PauseTiming();
            const bool ok = reconnect();
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("no answer");
                break;
            }
        }
    }
    server.Stop();
}

void BM_InputEvent(benchmark::State& state) {
    Exchange(state, "POST", "/input", "{\"type\":\"mousemove\",\"x\":0.25,\"y\":0.75}");
}

void BM_PostCandidate(benchmark::State& state) {
    Exchange(state, "POST", "/signaling/ice",
             "{\"candidate\":\"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\",\"sdpMid\":\"0\"}");
}

void BM_PollCandidates(benchmark::State& state) { Exchange(state, "GET", "/signaling/ice", ""); }

BENCHMARK(BM_InputEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PostCandidate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PollCandidates)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
