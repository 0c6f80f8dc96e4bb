#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "signaling/HttpConnections.h"
#include "signaling/HttpRequestReader.h"

// The HTTP library's server, kept for its bind, its accept loop, its routing and the
// answers it writes, while connections and the framing of requests are ours
// (HttpConnections, HttpRequestReader): the library's own reading trusts its peer too
// much. Everything that relies on the library's internals (version 0.11) is here:
// - its accept loop hands each socket to the virtual process_and_close_socket, taken over
//   here to pass the socket on;
// - its protected process_request reads one request from a Stream and writes the answer
//   to it: it is given one admitted request, re-written in a form with nothing left to
//   interpret, and its answer is collected so that it goes out in one piece;
// - the listening socket is the protected svr_sock_;
// - the accept loop makes its task queue once it runs and shuts it down when it has ended;
// - a header Accept-Encoding would make this build compress its answers;
// - its default socket options turn SO_REUSEPORT on for the listening socket, so that any
//   other program of the same user could bind the port beside us; the options are ours.
// tests/signaling/RouteServerTest.cpp checks each of these against the library built with.
class RouteServer : public httplib::Server {
public:
    // Binds exclusively: a port that another socket listens on fails to bind.
    RouteServer();

    // Where accepted sockets go from now on.
    void HandOver(std::function<void(int)> adopt);

    // Closes the listening socket before the accept loop runs, which stop() does not do.
    void CloseListeningSocket();

    // The library listens with a backlog of 5, which a burst of connections overflows
    // (each dropped SYN costs its client a second); call after the bind.
    void WidenBacklog();

    // `started` runs once the accept loop runs, `ended` once it has ended (on the loop's
    // thread, before listen_after_bind returns). Set before the loop starts.
    void WatchAcceptLoop(std::function<void()> started, std::function<void()> ended);

    // Runs the library's request paths that build function-local statics at their first
    // use (a Range header, a multipart body) once, on a server of its own.
    static void PrepareLibrary();

    // Routes an admitted request and returns its answer; `last` ends the connection after
    // it. `inspect` sees the request as the library read it, before routing.
    HttpConnections::Reply Answer(HttpRequest& request, bool last,
                                  const std::function<void(const httplib::Request&)>& inspect = nullptr);

private:
    bool process_and_close_socket(socket_t sock) override;

    std::function<void(int)> adopt;
};
