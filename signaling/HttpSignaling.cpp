#include "signaling/HttpSignaling.h"

#include <httplib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>

#include "log/Log.h"
#include "signaling/HttpConnections.h"
#include "signaling/RouteServer.h"
#include "signaling/SignalingRoutes.h"

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr auto kBindWait = std::chrono::seconds(5);
constexpr auto kExitWait = std::chrono::milliseconds(100);
constexpr size_t kKeepAliveMaxRequests = 100;

}  // namespace

struct HttpSignaling::Generation {
    std::atomic<bool> running{false};   // the server runs; written by host and server thread
    std::atomic<bool> serving{false};   // read by every handler; written by the host's thread
    std::atomic<int> boundPort{0};      // server thread
    HttpSignalingCallbacks callbacks;   // written before the server thread starts, then read only
    RouteServer server;
    std::unique_ptr<HttpConnections> connections;  // made by Start; its threads end with the loop

    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;                 // under readyMutex

    std::mutex exitMutex;
    std::condition_variable exitCv;
    bool exited = false;                // under exitMutex

    // The library's stop acts only while its accept loop runs, and after the loop has ended
    // on its own it would close a descriptor number that may belong to someone else by
    // then. So the bind happens under stopMutex, the loop reports its start and end
    // (RouteServer::WatchAcceptLoop), and a stop closes the listening socket at
    // once in every phase: before the bind (no bind happens), between bind and loop (the
    // socket is closed here and the loop ends as it starts), or in the loop (the library's
    // stop). A socket left listening would share the port with the next server.
    std::mutex stopMutex;
    bool loopStarted = false;           // under stopMutex
    bool loopEnded = false;             // under stopMutex
    bool stopRequested = false;         // under stopMutex
    bool stopIssued = false;            // under stopMutex

    void IssueStopLocked() {
        if (!stopRequested || stopIssued || loopEnded) return;
        stopIssued = true;
        if (loopStarted)
            server.stop();
        else
            server.CloseListeningSocket();
    }
    void RequestStop() {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = true;
        IssueStopLocked();
    }
    void OnLoopStarted() {
        std::lock_guard<std::mutex> lock(stopMutex);
        loopStarted = true;
    }
    void OnLoopEnded() {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            loopEnded = true;
        }
        // Like the library's own pool: the requests already begun are answered first.
        connections->Drain();
    }

    void SignalReady() {
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            ready = true;
        }
        readyCv.notify_one();
    }

    void SignalExited() {
        {
            std::lock_guard<std::mutex> lock(exitMutex);
            exited = true;
        }
        exitCv.notify_one();
    }
};

HttpSignaling::HttpSignaling() = default;

HttpSignaling::~HttpSignaling() { Stop(); }

bool HttpSignaling::IsRunning() const {
    const auto g = std::atomic_load(&generation);
    return g && g->running;
}

int HttpSignaling::GetBoundPort() const {
    const auto g = std::atomic_load(&generation);
    return g ? g->boundPort.load() : 0;
}

// Joins a server thread whose bind or accept loop ended on its own and drops its server.
void HttpSignaling::ReleaseEndedGeneration() {
    if (serverThread.joinable()) serverThread.join();
    std::atomic_store(&generation, std::shared_ptr<Generation>());
}

int HttpSignaling::Start(int port, const HttpSignalingCallbacks& callbacks) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    if (const auto current = generation; current && current->running) return current->boundPort;
    if (port < 0 || port > 65535) {
        qvrlog::Print("[QVR] HTTP server port %d is out of range\n", port);
        return 0;
    }
    ReleaseEndedGeneration();

    std::shared_ptr<Generation> g;
    try {
        g = std::make_shared<Generation>();
        g->callbacks = callbacks;
        g->server.set_read_timeout(2, 0);
        g->server.set_write_timeout(2, 0);
        // This library version defaults to 5 requests per connection; browsers expect more.
        g->server.set_keep_alive_max_count(kKeepAliveMaxRequests);
        Generation* raw = g.get();
        g->server.WatchAcceptLoop([raw] { raw->OnLoopStarted(); }, [raw] { raw->OnLoopEnded(); });
        RegisterSignalingRoutes(g->server, g->serving, g->callbacks);
        HttpConnections::Settings settings;
        settings.workers = CPPHTTPLIB_THREAD_POOL_COUNT;
        settings.maxRequestsPerConnection = kKeepAliveMaxRequests;
        g->connections = std::make_unique<HttpConnections>(
            HttpConnections::Handlers{
                [raw](HttpRequest& request, bool last) { return raw->server.Answer(request, last); },
                [](const HttpRequestReader::Refusal& refusal) { return RefusalAnswer(refusal.status, refusal.body); }},
            settings);
        HttpConnections* connections = g->connections.get();
        g->server.HandOver([connections](int fd) { connections->Adopt(fd); });
        g->running = true;
        g->serving = true;
        std::atomic_store(&generation, g);
        serverThread = std::thread(&HttpSignaling::ServerThread, g, port);
    } catch (const std::exception&) {
        if (g) g->running = false;
        std::atomic_store(&generation, std::shared_ptr<Generation>());
        return 0;
    }

    {
        std::unique_lock<std::mutex> lock(g->readyMutex);
        g->readyCv.wait_for(lock, kBindWait, [&] { return g->ready; });
    }
    if (g->running) return g->boundPort;

    ReleaseEndedGeneration();
    return 0;
}

void HttpSignaling::ServerThread(std::shared_ptr<Generation> g, int port) {
    // With the library's any-port bind, 0 or less is a failure; a given port binds or not.
    int bound = -1;
    bool skipped = false;
    {
        std::lock_guard<std::mutex> lock(g->stopMutex);
        if (g->stopRequested)
            skipped = true;
        else if (port != 0)
            bound = g->server.bind_to_port(kListenAddress, port) ? port : -1;
        else
            bound = g->server.bind_to_any_port(kListenAddress);
        if (bound > 0) g->server.WidenBacklog();
    }
    if (skipped || bound <= 0) {
        if (!skipped && port != 0)
            qvrlog::Print("[QVR] HTTP server failed to bind on 127.0.0.1:%d\n", port);
        else if (!skipped)
            qvrlog::Print("[QVR] HTTP server bind_to_any_port failed on 127.0.0.1\n");
        g->running = false;
        g->SignalReady();
        g->SignalExited();
        return;
    }
    if (port == 0) qvrlog::Print("[QVR] HTTP server dynamically bound to 127.0.0.1:%d\n", bound);
    g->boundPort = bound;
    g->SignalReady();

    if (!g->server.listen_after_bind()) {
        qvrlog::Print("[QVR] HTTP server listen_after_bind exited on 127.0.0.1:%d\n", bound);
        g->running = false;
    }
    g->SignalExited();
}

void HttpSignaling::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    const auto g = generation;
    if (!g) return;
    if (!g->running) {
        ReleaseEndedGeneration();
        return;
    }
    g->serving = false;
    g->running = false;
    g->RequestStop();

    bool exited = false;
    {
        std::unique_lock<std::mutex> lock(g->exitMutex);
        exited = g->exitCv.wait_for(lock, kExitWait, [&] { return g->exited; });
    }
    if (serverThread.joinable()) {
        if (exited)
            serverThread.join();
        else
            serverThread.detach();  // it holds its own generation and frees it when done
    }
    std::atomic_store(&generation, std::shared_ptr<Generation>());
}

void HttpSignaling::StopServing() {
    if (const auto g = std::atomic_load(&generation)) g->serving = false;
}

void HttpSignaling::PrepareLibrary() { RouteServer::PrepareLibrary(); }
