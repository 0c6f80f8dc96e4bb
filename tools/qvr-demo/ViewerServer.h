#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace demo {

// Serves the viewer page's files on 127.0.0.1, and at "/config.json" the address of the
// library's server, which the page talks to.
class ViewerServer {
public:
    ViewerServer() = default;
    ~ViewerServer() { Stop(); }
    ViewerServer(const ViewerServer&) = delete;
    ViewerServer& operator=(const ViewerServer&) = delete;

    // The bound port (any free one for 0), or 0 when the folder or the port cannot be had.
    int Start(const std::string& folder, int port, int libraryPort);
    void Stop();

private:
    httplib::Server server;
    std::thread thread;
};

}  // namespace demo
