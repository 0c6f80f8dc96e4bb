#include "signaling/RouteServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "signaling/AsciiText.h"

namespace {

// One request in, its answer out: the library reads and writes as if on a socket.
class ExchangeStream final : public httplib::Stream {
public:
    ExchangeStream(std::string in, const HttpRequest& request) : input(std::move(in)), peer(request) {}

    using httplib::Stream::write;
    bool is_readable() const override { return offset < input.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, input.size() - offset);
        std::memcpy(ptr, input.data() + offset, n);
        offset += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        output.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer.remoteAddress;
        port = peer.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = peer.localAddress;
        port = peer.localPort;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string output;

private:
    const std::string input;
    const HttpRequest& peer;
    size_t offset = 0;
};

// The task queue of one accept loop. Its only task is handing an accepted socket on, which
// never blocks, so it runs on the loop's own thread.
class AcceptLoopQueue final : public httplib::TaskQueue {
public:
    AcceptLoopQueue(std::function<void()> started, std::function<void()> ended) : onEnded(std::move(ended)) {
        if (started) started();
    }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {
        if (onEnded) onEnded();
    }

private:
    const std::function<void()> onEnded;
};

// SO_REUSEADDR alone lets a restart bind past connections left in TIME_WAIT, but never
// beside a listener, whoever holds it; without SO_REUSEPORT no one can join ours either.
void ExclusiveSocketOptions(socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int StatusOf(const std::string& answer) {
    return answer.size() > 12 && answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace

RouteServer::RouteServer() {
    set_socket_options(ExclusiveSocketOptions);
}

void RouteServer::WatchAcceptLoop(std::function<void()> started, std::function<void()> ended) {
    new_task_queue = [started = std::move(started), ended = std::move(ended)] {
        return new AcceptLoopQueue(started, ended);
    };
}

void RouteServer::HandOver(std::function<void(int)> fn) { adopt = std::move(fn); }

bool RouteServer::process_and_close_socket(socket_t sock) {
    if (adopt)
        adopt(sock);
    else
        ::close(sock);
    return true;
}

void RouteServer::CloseListeningSocket() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

void RouteServer::WidenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

HttpConnections::Reply RouteServer::Answer(HttpRequest& request, bool last,
                                           const std::function<void(const httplib::Request&)>& inspect) {
    std::string in = request.method + " " + request.target + " " + request.version + "\r\n";
    for (const auto& header : request.headers) {
        // This library build compresses answers on request and has no switch against it.
        if (EqualsIgnoreCase(header.first, "Accept-Encoding")) continue;
        in += header.first + ": " + header.second + "\r\n";
    }
    in += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
    in += request.body;
    std::string().swap(request.body);

    ExchangeStream stream(std::move(in), request);
    bool closed = false;
    std::function<void(httplib::Request&)> setup;
    if (inspect) setup = [&inspect](httplib::Request& req) { inspect(req); };
    const bool ok = process_request(stream, last, closed, setup);
    HttpConnections::Reply reply{std::move(stream.output), last || closed || !ok};
    // The library's own 400 (a body it could not read, such as a malformed multipart one)
    // ends the connection like every other refusal.
    if (StatusOf(reply.bytes) == 400) {
        const size_t headEnd = reply.bytes.find("\r\n\r\n");
        if (reply.bytes.find("\r\nConnection: close\r\n") > headEnd)
            reply.bytes.insert(reply.bytes.find("\r\n") + 2, "Connection: close\r\n");
        reply.close = true;
    }
    return reply;
}

void RouteServer::PrepareLibrary() {
    RouteServer server;
    HttpRequest ranged;
    ranged.method = "GET";
    ranged.target = "/";
    ranged.version = "HTTP/1.1";
    ranged.headers = {{"Host", "127.0.0.1"}, {"Range", "bytes=0-1"}};
    server.Answer(ranged, true);

    HttpRequest multipart;
    multipart.method = "POST";
    multipart.target = "/";
    multipart.version = "HTTP/1.1";
    multipart.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "multipart/form-data; boundary=b"}};
    multipart.body = "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--b--\r\n";
    server.Answer(multipart, true);
}
