/*
 * Registers the signaling routes on the HTTP library's server and builds the raw text of refusal
 * answers. Each route handler reads the shared running flag on every request and answers 503 once
 * it is false; otherwise it calls its callback, or answers a fixed fallback when that callback is
 * empty. CORS headers reach every answer: in full on OPTIONS preflights, as defaults after routing
 * and on errors, and written directly into refusals.
 */
#include "signaling/SignalingRoutes.h"

#include <httplib.h>

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kShutdownBody = "{\"error\":\"server shutting down\"}";

// Name and value pairs, used by the preflight, the post-routing and error handlers, and
// RefusalAnswer.
constexpr const char* kCorsHeaders[][2] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
};

// Sets only headers that are absent, so a value a handler set itself is kept.
void AddMissingCorsHeaders(const httplib::Request&, httplib::Response& res) {
    for (const auto& header : kCorsHeaders) {
        if (!res.has_header(header[0])) res.set_header(header[0], header[1]);
    }
}

void SetShutdownAnswer(httplib::Response& res) {
    res.status = 503;
    res.set_content(kShutdownBody, kJson);
}

// Overload chosen by the member's type: a Reader ignores the request, while a Writer gets its
// body.
std::string Invoke(const HttpSignalingCallbacks::Reader& member, const httplib::Request&) { return member(); }

std::string Invoke(const HttpSignalingCallbacks::Writer& member, const httplib::Request& req) {
    return member(req.body);
}

struct Registrar {
    httplib::Server& server;
    const std::atomic<bool>& running;
    const HttpSignalingCallbacks& callbacks;

    template <class Member>
    void Route(const char* method, const char* path, Member HttpSignalingCallbacks::*member, int fallbackStatus,
               const char* fallbackBody) {
        // running and callbacks are captured by reference, so both must outlive the server's
        // handlers; the member pointer and fallback values are copied.
        auto handler = [&running = running, &callbacks = callbacks, member, fallbackStatus, fallbackBody](
                           const httplib::Request& req, httplib::Response& res) {
            // Read per request, so clearing the flag takes effect on the next request without
            // registering anything again.
            if (!running) return SetShutdownAnswer(res);
            const auto& fn = callbacks.*member;
            if (!fn) {
                res.status = fallbackStatus;
                res.set_content(fallbackBody, kJson);
                return;
            }
            res.set_content(Invoke(fn, req), kJson);
        };
        // Any method other than "GET" is registered as a POST route.
        if (std::string(method) == "GET")
            server.Get(path, handler);
        else
            server.Post(path, handler);
    }
};

// Reason phrases for the refusal statuses the request reader can give; any other status gets
// "Error".
const char* ReasonOf(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

}  // namespace

// For example, (403, a JSON body) yields "HTTP/1.1 403 Forbidden", the three CORS headers,
// Connection: close, Content-Type and Content-Length; a null body drops Content-Type and sends
// Content-Length: 0.
std::string RefusalAnswer(int status, const char* body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    for (const auto& header : kCorsHeaders) out += std::string(header[0]) + ": " + header[1] + "\r\n";
    out += "Connection: close\r\n";
    const std::string content = body ? body : "";
    if (body) out += std::string("Content-Type: ") + kJson + "\r\n";
    out += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    return out;
}

void RegisterSignalingRoutes(httplib::Server& server, const std::atomic<bool>& running,
                             const HttpSignalingCallbacks& callbacks) {
    // Runs before routing, so once running is false even unknown paths and preflights get the 503
    // shutdown answer.
    server.set_pre_routing_handler([&running](const httplib::Request&, httplib::Response& res) {
        if (running) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Access-Control-Allow-Origin", "*");
        SetShutdownAnswer(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Any path's preflight answers 204 with all three CORS headers and calls no callback.
    server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        for (const auto& header : kCorsHeaders) res.set_header(header[0], header[1]);
        res.status = 204;
    });
    server.set_post_routing_handler(AddMissingCorsHeaders);
    // The same function serves as error handler, so library error answers such as 404 also carry
    // CORS headers.
    server.set_error_handler(httplib::Server::Handler(AddMissingCorsHeaders));

    using C = HttpSignalingCallbacks;
    const char* notImplemented = "{\"error\":\"not implemented\"}";
    const char* webrtcNotReady = "{\"error\":\"webrtc not ready\"}";
    const char* notAvailable = "{\"error\":\"not available\"}";

    Registrar r{server, running, callbacks};
    // An empty Reader falls back to status 200 with an empty default, while most empty Writers
    // fall back to 501.
    r.Route("GET", "/windows", &C::listWindows, 200, "[]");
    r.Route("POST", "/stream/start", &C::startStream, 501, notImplemented);
    r.Route("POST", "/stream/start-offscreen", &C::startOffscreenStream, 501, notImplemented);
    r.Route("POST", "/stream/start-composite", &C::startCompositeStream, 501, notImplemented);
    r.Route("POST", "/stream/update-composite", &C::updateCompositeStream, 501, notImplemented);
    r.Route("POST", "/stream/stop", &C::stopStream, 501, notImplemented);
    r.Route("POST", "/stream/resize", &C::resizeStream, 501, notImplemented);
    r.Route("GET", "/stream/status", &C::getStatus, 200, "{\"capturing\":false}");
    r.Route("POST", "/signaling/offer", &C::handleOffer, 501, webrtcNotReady);
    r.Route("POST", "/signaling/answer", &C::handleAnswer, 501, webrtcNotReady);
    r.Route("POST", "/signaling/ice", &C::addIceCandidate, 501, webrtcNotReady);
    r.Route("GET", "/signaling/ice", &C::getIceCandidates, 200, "[]");
    // Registered by hand because handleInput returns nothing; success always answers a fixed ok
    // body.
    server.Post("/input", [&running, &callbacks](const httplib::Request& req, httplib::Response& res) {
        if (!running) return SetShutdownAnswer(res);
        if (!callbacks.handleInput) {
            res.status = 501;
            res.set_content("{\"error\":\"input not available\"}", kJson);
            return;
        }
        callbacks.handleInput(req.body);
        res.set_content("{\"status\":\"ok\"}", kJson);
    });
    // Uses no callback, so it answers ok whenever the server is running.
    server.Get("/health", [&running](const httplib::Request&, httplib::Response& res) {
        if (!running) return SetShutdownAnswer(res);
        res.set_content("{\"status\":\"ok\"}", kJson);
    });
    r.Route("GET", "/debug/encoder", &C::getEncoderDebug, 200, notAvailable);
    r.Route("POST", "/audio", &C::setAudio, 501, "{\"error\":\"audio control not available\"}");
    r.Route("POST", "/ice-servers", &C::setIceServers, 501, notAvailable);
    r.Route("GET", "/ice-servers", &C::getIceServers, 200, "{\"iceServers\":[]}");
    r.Route("POST", "/codec", &C::setCodec, 200, notAvailable);
    r.Route("GET", "/codec", &C::getCodec, 200, "{\"codec\":\"unknown\"}");
}
