#include "signaling/HttpSignaling.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <system_error>

#include "signaling/LoopbackPolicy.h"

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr const char* kJson = "application/json";
constexpr const char* kShutdownBody = "{\"error\":\"server shutting down\"}";
constexpr auto kBindWait = std::chrono::seconds(5);
constexpr auto kExitWait = std::chrono::milliseconds(100);
constexpr size_t kKeepAliveMaxRequests = 100;

constexpr const char* kCorsHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
};

void AddMissingCorsHeaders(const httplib::Request&, httplib::Response& res) {
    for (const auto& header : kCorsHeaders) {
        if (!res.has_header(header[0])) res.set_header(header[0], header[1]);
    }
}

void SetShutdownAnswer(httplib::Response& res) {
    res.status = 503;
    res.set_content(kShutdownBody, kJson);
}

// A browser always sends Host, and Origin on cross-origin and POST requests; clients
// that are not browsers may send neither.
const char* RejectionOf(const httplib::Request& req) {
    if (req.has_header("Origin") && !IsLoopbackOrigin(req.get_header_value("Origin")))
        return "{\"error\":\"origin not allowed\"}";
    if (req.has_header("Host") && !IsLoopbackHost(req.get_header_value("Host")))
        return "{\"error\":\"host not allowed\"}";
    return nullptr;
}

std::string Invoke(const HttpSignalingCallbacks::Reader& member, const httplib::Request&) {
    return member();
}

std::string Invoke(const HttpSignalingCallbacks::Writer& member, const httplib::Request& req) {
    return member(req.body);
}

}  // namespace

// The library's server with a way to close its listening socket before its accept loop
// runs, which its own stop does not do.
class ListeningServer : public httplib::Server {
public:
    void CloseListeningSocket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) return;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
};

// The worker pool of one accept loop. The library creates it once the loop is running and
// shuts it down as soon as the loop has ended, so it marks both moments for its generation.
template <class Owner>
class AcceptLoopPool : public httplib::ThreadPool {
public:
    explicit AcceptLoopPool(Owner& generation) : httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT), owner(generation) {
        owner.OnLoopStarted();
    }
    void shutdown() override {
        owner.OnLoopEnded();
        httplib::ThreadPool::shutdown();
    }

private:
    Owner& owner;
};

struct HttpSignaling::Generation {
    std::atomic<bool> running{false};   // read by every handler; written by host and server thread
    std::atomic<int> boundPort{0};      // server thread
    HttpSignalingCallbacks callbacks;   // written before the server thread starts, then read only
    ListeningServer server;

    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;                 // under readyMutex

    std::mutex exitMutex;
    std::condition_variable exitCv;
    bool exited = false;                // under exitMutex

    // The library's stop acts only while its accept loop runs, and after the loop has ended
    // on its own it would close a descriptor number that may belong to someone else by
    // then. So the bind happens under stopMutex, the loop reports its start and end
    // through its task queue (AcceptLoopPool), and a stop closes the listening socket at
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
        std::lock_guard<std::mutex> lock(stopMutex);
        loopEnded = true;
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

    template <class Member>
    void Route(const char* method, const char* path, Member HttpSignalingCallbacks::*member,
               int fallbackStatus, const char* fallbackBody) {
        auto handler = [this, member, fallbackStatus, fallbackBody](const httplib::Request& req,
                                                                    httplib::Response& res) {
            if (!running) return SetShutdownAnswer(res);
            const auto& fn = callbacks.*member;
            if (!fn) {
                res.status = fallbackStatus;
                res.set_content(fallbackBody, kJson);
                return;
            }
            res.set_content(Invoke(fn, req), kJson);
        };
        if (std::string(method) == "GET")
            server.Get(path, handler);
        else
            server.Post(path, handler);
    }

    void RegisterHandlers();
};

void HttpSignaling::Generation::RegisterHandlers() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // This library build compresses replies on request and has no switch against it.
        // The request object is not const where the library owns it.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        if (const char* rejection = RejectionOf(req)) {
            res.status = 403;
            res.set_content(rejection, kJson);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (running) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Access-Control-Allow-Origin", "*");
        SetShutdownAnswer(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        for (const auto& header : kCorsHeaders) res.set_header(header[0], header[1]);
        res.status = 204;
    });
    server.set_post_routing_handler(AddMissingCorsHeaders);
    server.set_error_handler(httplib::Server::Handler(AddMissingCorsHeaders));

    using C = HttpSignalingCallbacks;
    const char* notImplemented = "{\"error\":\"not implemented\"}";
    const char* webrtcNotReady = "{\"error\":\"webrtc not ready\"}";
    const char* notAvailable = "{\"error\":\"not available\"}";

    Route("GET", "/windows", &C::listWindows, 200, "[]");
    Route("POST", "/stream/start", &C::startStream, 501, notImplemented);
    Route("POST", "/stream/start-offscreen", &C::startOffscreenStream, 501, notImplemented);
    Route("POST", "/stream/start-composite", &C::startCompositeStream, 501, notImplemented);
    Route("POST", "/stream/update-composite", &C::updateCompositeStream, 501, notImplemented);
    Route("POST", "/stream/stop", &C::stopStream, 501, notImplemented);
    Route("POST", "/stream/resize", &C::resizeStream, 501, notImplemented);
    Route("GET", "/stream/status", &C::getStatus, 200, "{\"capturing\":false}");
    Route("POST", "/signaling/offer", &C::handleOffer, 501, webrtcNotReady);
    Route("POST", "/signaling/answer", &C::handleAnswer, 501, webrtcNotReady);
    Route("POST", "/signaling/ice", &C::addIceCandidate, 501, webrtcNotReady);
    Route("GET", "/signaling/ice", &C::getIceCandidates, 200, "[]");
    server.Post("/input", [this](const httplib::Request& req, httplib::Response& res) {
        if (!running) return SetShutdownAnswer(res);
        if (!callbacks.handleInput) {
            res.status = 501;
            res.set_content("{\"error\":\"input not available\"}", kJson);
            return;
        }
        callbacks.handleInput(req.body);
        res.set_content("{\"status\":\"ok\"}", kJson);
    });
    server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        if (!running) return SetShutdownAnswer(res);
        res.set_content("{\"status\":\"ok\"}", kJson);
    });
    Route("GET", "/debug/encoder", &C::getEncoderDebug, 200, notAvailable);
    Route("POST", "/audio", &C::setAudio, 501, "{\"error\":\"audio control not available\"}");
    Route("POST", "/ice-servers", &C::setIceServers, 501, notAvailable);
    Route("GET", "/ice-servers", &C::getIceServers, 200, "{\"iceServers\":[]}");
    Route("POST", "/codec", &C::setCodec, 200, notAvailable);
    Route("GET", "/codec", &C::getCodec, 200, "{\"codec\":\"unknown\"}");
}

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
        fprintf(stderr, "[QVR] HTTP server port %d is out of range\n", port);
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
        g->server.new_task_queue = [raw] { return new AcceptLoopPool<Generation>(*raw); };
        g->RegisterHandlers();
        g->running = true;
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
    }
    if (skipped || bound <= 0) {
        if (!skipped && port != 0)
            fprintf(stderr, "[QVR] HTTP server failed to bind on 127.0.0.1:%d\n", port);
        else if (!skipped)
            fprintf(stderr, "[QVR] HTTP server bind_to_any_port failed on 127.0.0.1\n");
        g->running = false;
        g->SignalReady();
        g->SignalExited();
        return;
    }
    if (port == 0) fprintf(stderr, "[QVR] HTTP server dynamically bound to 127.0.0.1:%d\n", bound);
    g->boundPort = bound;
    g->SignalReady();

    if (!g->server.listen_after_bind()) {
        fprintf(stderr, "[QVR] HTTP server listen_after_bind exited on 127.0.0.1:%d\n", bound);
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
