#pragma once

#include <map>
#include <string>
#include <vector>

// A deliberately small HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests
// that need the exact bytes: every header as sent (repeats included), partial requests,
// many requests on one keep-alive connection.
namespace testhttp {

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // Number of headers with this name (case-insensitive).
    int Count(const std::string& name) const;
    // Value of the first header with this name, or "" when there is none.
    std::string Header(const std::string& name) const;
};

class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsConnected() const { return fd >= 0; }
    bool Send(const std::string& bytes);
    // Reads one response; false on close, time-out (in ms) or a malformed response. The
    // default guards against a hang, not against slowness: an offer takes over a second
    // under the thread sanitizer on a busy machine.
    bool Read(Response& response, int timeoutMs = 10000);
    // True when the peer closed the connection within the time-out.
    bool WaitClosed(int timeoutMs = 3000);

    // Sends one request with Host 127.0.0.1:<port> (unless given) and reads its response.
    bool Exchange(const std::string& method, const std::string& target, Response& response,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

    int port;

private:
    int fd = -1;
    std::string pending;
};

// Builds the bytes of one request.
std::string Request(const std::string& method, const std::string& target, int port,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

// True when something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);

}  // namespace testhttp
