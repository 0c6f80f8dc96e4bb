#include "tests/rtc/PageServer.h"

#include <fstream>
#include <sstream>

namespace rtctest {

PageServer::PageServer(const std::string& pageFile) {
    std::ifstream file(pageFile);
    std::stringstream page;
    page << file.rdbuf();
    const std::string html = page.str();
    server.Get("/", [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    // Each POST replaces the previous report, so Wait sees only the newest one.
    server.Post("/stats", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            latest = req.body;
        }
        // The notify comes after the lock is released, so a woken Wait can take the mutex at once.
        changed.notify_all();
        res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
}

PageServer::~PageServer() {
    server.stop();
    thread.join();
}

}  // namespace rtctest
