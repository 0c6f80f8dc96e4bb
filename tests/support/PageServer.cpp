#include "tests/support/PageServer.h"

#include <fstream>
#include <sstream>

namespace testhttp {

PageServer::PageServer(Routes routes) {
    // One request per connection: the server's stop waits for every open connection, and a
    // browser keeps an idle one open until the server's keep-alive wait (5 s) ends it.
    server.set_keep_alive_max_count(1);
    if (routes) routes(server);
    server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pages.find(req.path);
        if (it == pages.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "text/html; charset=utf-8");
    });
    server.Post("/stats", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            latest = req.body;
        }
        changed.notify_all();
        res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() before the server runs would not end it, and the destructor's join would hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PageServer::PageServer(const std::string& pageFile, Routes routes) : PageServer(std::move(routes)) {
    std::ifstream file(pageFile);
    std::stringstream page;
    page << file.rdbuf();
    Add("/", page.str());
}

PageServer::~PageServer() {
    server.stop();
    thread.join();
}

void PageServer::Add(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(mutex);
    pages[path] = html;
}

}  // namespace testhttp
