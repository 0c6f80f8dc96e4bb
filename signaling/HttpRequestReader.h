#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Bounds of one request, far above what the page and tools send (heads of a few hundred
// bytes, JSON bodies of a few kB).
struct HttpRequestLimits {
    size_t maxRequestLine = 8 * 1024;
    size_t maxHeadBytes = 32 * 1024;
    size_t maxHeaderCount = 100;
    size_t maxBodyBytes = 1024 * 1024;
};

// One request as the reader admitted it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    // Every header but the framing ones the reader consumed (Content-Length,
    // Transfer-Encoding, Expect), in order, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // decoded
    bool keepAlive = true;  // what the version and Connection ask for

    std::string remoteAddress;  // filled by the connection
    int remotePort = 0;
    std::string localAddress;
    int localPort = 0;
};

// The requests of one connection, taken from its bytes one at a time (RFC 9112). A request
// is refused when its framing could be read two ways or is malformed (400), when it is too
// large (413, 414, 431), or when the loopback rule refuses it (403); a refusal is decided
// from the head alone, before any of the body is read, and is final: nothing after it is
// ever read as a request.
class HttpRequestReader {
public:
    enum class Step { NeedMore, Request, Refused };

    struct Refusal {
        int status = 0;
        const char* body = nullptr;  // JSON body of the answer, or nullptr for none
    };

    explicit HttpRequestReader(const HttpRequestLimits& limits = HttpRequestLimits());

    // Bytes received, in order.
    void Append(const char* data, size_t size);

    // Takes the next request out of the bytes received so far.
    Step Next(HttpRequest& request);

    const Refusal& refusal() const { return refused; }
    // True once when the current request asked to be told to send its body (Expect:
    // 100-continue), its head was admitted and its body has not all arrived.
    bool TakeContinue();
    // Bytes of a request that is not complete have arrived.
    bool InRequest() const { return !buffer.empty() && refused.status == 0; }
    bool HeadComplete() const { return phase != Phase::Head; }

private:
    enum class Phase { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Done };

    Step Refuse(int status, const char* body = nullptr);
    Step ReadHead(HttpRequest& request);
    Step ParseHead(size_t headEnd, HttpRequest& request);
    Step ReadChunked(HttpRequest& request);
    Step Complete(size_t end, HttpRequest& request);
    // The end of the line that starts at `from` (past its LF), or npos when not all there.
    size_t LineEnd(size_t from) const;

    HttpRequestLimits limits;
    std::string buffer;          // from the first byte of the current request on
    Refusal refused;
    Phase phase = Phase::Head;
    size_t scanned = 0;          // head bytes known to hold no end of head
    size_t lines = 0;            // complete lines of the head so far
    size_t bodyStart = 0;
    size_t bodyLength = 0;       // fixed body
    size_t cursor = 0;           // chunked: where the next unread part starts
    size_t chunkLeft = 0;
    bool continueDue = false;
    bool continueSent = false;
    HttpRequest pending;         // head of the current request, once parsed
};
