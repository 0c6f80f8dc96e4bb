/*
 * A small HTTP/1.1 client on a blocking TCP socket to loopback. Connection keeps the bytes
 * received beyond one response in `pending`, so successive Reads return pipelined responses in
 * order, and WaitClosed keeps stray bytes there too. Request builds the request bytes; Exchange
 * sends them and reads one response. Header lookups match names case-insensitively.
 */
#include "tests/support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testhttp {

// Repeats are counted, so a header sent twice gives 2.
int Response::Count(const std::string& name) const {
    int n = 0;
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

std::string Response::Header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

// Returns -1 when the socket or the blocking connect fails, closing the socket in the second case.
static int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Nothing is sent; the connection is closed at once.
bool Accepts(int port) {
    int fd = ConnectTo(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// fd may be -1 here; IsConnected reports it, and Send and Read then fail.
Connection::Connection(int p) : port(p), fd(ConnectTo(p)) {}

Connection::~Connection() {
    if (fd >= 0) close(fd);
}

bool Connection::Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part, hence the loop; MSG_NOSIGNAL turns a closed peer into an error
        // return instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Appends what arrives to `buffer`; false on close, error or deadline.
bool ReadMore(int fd, std::string& buffer, Clock::time_point deadline) {
    // The remaining time is worked out on each call, so every read of one response shares a single
    // deadline; under 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error fails; recv returning 0 means the peer closed.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

}  // namespace

bool Connection::Read(Response& response, int timeoutMs) {
    // Reset first so nothing of an earlier response remains.
    response = Response();
    if (fd < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    // The header block may already be wholly in pending from an earlier read.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(fd, pending, deadline)) return false;

    const std::string head = pending.substr(0, end);
    // Removes the head and its blank line, leaving the body and any later responses.
    pending.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    // atoi reads the digits after the prefix, e.g. "HTTP/1.1 404 Not Found" gives 404.
    response.status = std::atoi(statusLine.c_str() + 9);
    // Each pass starts after the previous CRLF; the last line runs to the end of the head. A line
    // without a colon fails the whole read.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
        response.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
    }
    const std::string length = response.Header("Content-Length");
    // A missing Content-Length reads as an empty body.
    const size_t bodySize = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
    while (pending.size() < bodySize)
        if (!ReadMore(fd, pending, deadline)) return false;
    // Bytes past the body stay in pending for the next Read.
    response.body = pending.substr(0, bodySize);
    pending.erase(0, bodySize);
    return true;
}

bool Connection::WaitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 50 ms steps; recv returning 0 or an error counts as closed, and any byte that
        // arrives is kept.
        if (poll(&p, 1, 50) > 0) {
            char c;
            ssize_t n = recv(fd, &c, 1, 0);
            if (n <= 0) return true;
            pending.push_back(c);
        }
    }
    return false;
}

std::string Request(const std::string& method, const std::string& target, int port,
                    const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    // Extra headers go out in the given order, repeats included.
    for (const auto& h : extraHeaders) {
        if (strcasecmp(h.first.c_str(), "Host") == 0) hasHost = true;
        out += h.first + ": " + h.second + "\r\n";
    }
    if (!hasHost) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // POST and PUT always carry a length, even 0; other methods only when they have a body.
    if (method == "POST" || method == "PUT" || !body.empty())
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

bool Connection::Exchange(const std::string& method, const std::string& target, Response& response,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    // No read is tried when sending fails.
    return Send(Request(method, target, port, body, extraHeaders)) && Read(response);
}

}  // namespace testhttp
