#include "tools/qvr-demo/ViewerServer.h"

#include <sys/socket.h>

namespace demo {

int ViewerServer::Start(const std::string& folder, int port, int libraryPort) {
    if (!server.set_mount_point("/", folder)) return 0;
    const std::string config = "{\"server\":\"http://127.0.0.1:" + std::to_string(libraryPort) + "\"}";
    server.Get("/config.json", [config](const httplib::Request&, httplib::Response& res) {
        res.set_content(config, "application/json");
    });
    // Nothing cached, so that a reload always shows the page as it is now.
    server.set_default_headers({{"Cache-Control", "no-store"}});
    // A stop waits for the workers, and a worker for its connection's next request: one
    // request per connection, and a short wait for it (the browser opens connections ahead
    // of need), keep a stop within a second.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(1, 0);
    // Not the library's SO_REUSEPORT: a port that another program serves is not ours to share.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                               : server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return 0;
    thread = std::thread([this] { server.listen_after_bind(); });
    return bound;
}

void ViewerServer::Stop() {
    server.stop();
    if (thread.joinable()) thread.join();
}

}  // namespace demo
