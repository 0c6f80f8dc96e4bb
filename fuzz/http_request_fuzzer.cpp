// Raw bytes of one connection through the request reader and the server's routes. The
// first byte picks how the rest is cut into reads (its low three bits) and whether the
// server is stopping (bit 6); the rest is the connection's bytes.
// Checked: the requests read do not depend on how the bytes were cut; the library sees
// every routed request as the loopback rule admits it (one Host, one Origin, both
// loopback, no bare cross-site fetch); no member runs but for such a request, and nothing
// after a refusal is routed.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "signaling/HttpRequestReader.h"
#include "signaling/LoopbackPolicy.h"
#include "signaling/RouteServer.h"
#include "signaling/SignalingRoutes.h"
#include "tests/signaling/SignalingTestSupport.h"

namespace {

struct Server {
    std::atomic<bool> running{true};
    std::shared_ptr<CallRecorder> rec = std::make_shared<CallRecorder>();
    HttpSignalingCallbacks callbacks = RecordingCallbacks(rec);
    RouteServer routes;
    Server() { RegisterSignalingRoutes(routes, running, callbacks); }
};

const std::string* Single(const httplib::Request& req, const char* name, std::string& value) {
    const size_t count = req.get_header_value_count(name);
    if (count > 1) std::abort();
    if (count == 0) return nullptr;
    value = req.get_header_value(name);
    return &value;
}

void Admitted(const httplib::Request& req) {
    std::string origin, host, site;
    if (LoopbackRefusal(Single(req, "Origin", origin), Single(req, "Host", host),
                        Single(req, "Sec-Fetch-Site", site)))
        std::abort();
}

// One line per request read, then the refusal if any; requests are routed when `server` is set.
std::vector<std::string> Read(const std::string& bytes, size_t piece, Server* server) {
    HttpRequestReader reader;
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
        HttpRequest r;
        for (auto step = reader.Next(r); step != HttpRequestReader::Step::NeedMore; step = reader.Next(r)) {
            if (step == HttpRequestReader::Step::Refused) {
                out.push_back(std::to_string(reader.refusal().status));
                return out;
            }
            std::string line = r.method + " " + r.target + " " + r.version + (r.keepAlive ? "+" : "-");
            for (const auto& h : r.headers) line += "\n" + h.first + ": " + h.second;
            out.push_back(line + "\n\n" + r.body);
            if (!server) continue;
            bool inspected = false;
            const size_t before = server->rec->Calls().size();
            const auto reply = server->routes.Answer(r, !r.keepAlive, [&](const httplib::Request& req) {
                Admitted(req);
                inspected = true;
            });
            const size_t calls = server->rec->Calls().size() - before;
            if (calls > 1 || (calls == 1 && !inspected) || reply.bytes.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server* server = new Server;
    if (size == 0) return 0;
    const size_t piece = (data[0] & 7) + 1;
    server->running = (data[0] & 0x40) == 0;
    server->rec = std::make_shared<CallRecorder>();
    server->callbacks = RecordingCallbacks(server->rec);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (Read(bytes, piece, server) != Read(bytes, bytes.size() + 1, nullptr)) std::abort();
    return 0;
}
