// A host whose process uses libsrtp2 and usrsctp of its own, as an editor with another
// WebRTC component does, and which loads libQivara beside them. Driven line by line on its
// standard input; each command answers one line on its standard output:
//   srtp-init, srtp-shutdown   the host's own srtp_init() and srtp_shutdown(): their status
//   srtp-session               a new SRTP session of the host's: srtp_create()'s status
//   srtp-protect               a new packet protected with that session: srtp_protect()'s status
//   sctp-up                    sets the host's usrsctp up with an association between two
//                              endpoints of its own, and passes a message over it: "ok" or why not
//   sctp-ping                  a message each way over that association: "ok" or why not, and
//                              how many packets reached the host's output function that were
//                              not its own ("foreign N")
//   load                       loads libQivara as the host does (dlopen), and starts the host's
//                              polling: offscreen frames pushed at their requested size, the
//                              browser's messages counted
//   start                      QVR_StartServer(0): "port N"
//   stop                       QVR_StopServer(), then waits until every thread that the library
//                              started since "start" has ended: "stopped" or "stopped, N threads left"
//   messages                   how many "hello host" messages the host has taken so far
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>
#include <usrsctp.h>

#include "tests/support/SrtpSender.h"
#include "tests/support/Wait.h"
#include "tools/host/QivaraLibrary.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::set<long> Threads() {
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// ---- The host's own usrsctp: two endpoints in this process on one AF_CONN address, ----
// ---- their packets looped back by a wire thread that also drives usrsctp's timers. ----

class HostSctp {
public:
    ~HostSctp() {
        if (!wire.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        changed.notify_all();
        wire.join();
    }

    std::string Up() {
        usrsctp_init_nothreads(0, &HostSctp::Output, nullptr);
        instance = this;
        usrsctp_register_address(&link);
        for (int i = 0; i < 2; ++i) {
            sockets[i] = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &HostSctp::Receive, nullptr, 0,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(i)));
            if (!sockets[i]) return "no socket";
            usrsctp_set_non_blocking(sockets[i], 1);
            sockaddr_conn own = Address(kPorts[i]);
            if (usrsctp_bind(sockets[i], reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return "no bind";
        }
        // Both connect (as WebRTC peers do) before any packet moves.
        for (int i = 0; i < 2; ++i) {
            sockaddr_conn other = Address(kPorts[1 - i]);
            if (usrsctp_connect(sockets[i], reinterpret_cast<sockaddr*>(&other), sizeof other) != 0 &&
                errno != EINPROGRESS)
                return "no connect";
        }
        wire = std::thread([this] { Wire(); });
        return Ping();
    }

    // A message from the first endpoint, answered by the second.
    std::string Ping() {
        const int before = Received(1);
        const int answersBefore = Received(0);
        const auto deadline = Clock::now() + 10s;
        bool sent = false;
        while (Clock::now() < deadline) {
            if (!sent) sent = usrsctp_sendv(sockets[0], "ping", 4, nullptr, 0, nullptr, 0, SCTP_SENDV_NOINFO, 0) == 4;
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, 20ms, [&] { return received[1] > before; })) break;
        }
        if (Received(1) <= before) return sent ? "ping lost" : "ping not sent";
        if (usrsctp_sendv(sockets[1], "pong", 4, nullptr, 0, nullptr, 0, SCTP_SENDV_NOINFO, 0) != 4)
            return "pong not sent";
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return received[0] > answersBefore; })) return "pong lost";
        return "ok";
    }

    int Foreign() const { return foreign; }

private:
    static constexpr uint16_t kPorts[2] = {5000, 5001};

    sockaddr_conn Address(uint16_t port) {
        sockaddr_conn address{};
        address.sconn_family = AF_CONN;
        address.sconn_port = htons(port);
        address.sconn_addr = &link;
        return address;
    }

    int Received(int endpoint) {
        std::lock_guard<std::mutex> lock(mutex);
        return received[endpoint];
    }

    // usrsctp calls this with its locks held: the packet waits for the wire thread.
    static int Output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
        HostSctp* self = instance;
        if (!self) return 0;
        if (address != &self->link) {
            ++self->foreign;
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            const auto* bytes = static_cast<const unsigned char*>(buffer);
            self->packets.emplace_back(bytes, bytes + length);
        }
        self->changed.notify_all();
        return 0;
    }

    static int Receive(struct socket*, union sctp_sockstore, void* data, size_t, struct sctp_rcvinfo, int flags,
                       void* endpoint) {
        HostSctp* self = instance;
        if (data && self && !(flags & MSG_NOTIFICATION)) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->received[reinterpret_cast<intptr_t>(endpoint)];
        }
        std::free(data);
        if (self) self->changed.notify_all();
        return 1;
    }

    void Wire() {
        auto last = Clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        while (!ending) {
            changed.wait_for(lock, 10ms, [&] { return ending || !packets.empty(); });
            while (!packets.empty()) {
                const std::vector<unsigned char> packet = std::move(packets.front());
                packets.pop_front();
                lock.unlock();
                usrsctp_conninput(&link, packet.data(), packet.size(), 0);
                lock.lock();
            }
            const auto now = Clock::now();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (elapsed.count() > 0) {
                last += elapsed;
                lock.unlock();
                usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
                lock.lock();
            }
        }
    }

    static inline HostSctp* instance = nullptr;
    char link = 0;  // the AF_CONN address of both endpoints
    struct socket* sockets[2] = {nullptr, nullptr};
    std::thread wire;
    std::atomic<int> foreign{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> packets;  // under mutex
    int received[2] = {0, 0};                        // under mutex
    bool ending = false;                             // under mutex
};

// ---- The editor's side of libQivara: offscreen frames at the requested size ----

class Editor {
public:
    explicit Editor(const qvrhost::QivaraApi& api) : qvr(api), poller([this] { Poll(); }) {}
    ~Editor() {
        stop = true;
        poller.join();
    }
    int Messages() const { return messages; }

private:
    void Poll() {
        int width = 0, height = 0, fps = 0;
        char type[64];
        std::vector<uint8_t> frame;
        for (uint32_t tick = 0; !stop; ++tick) {
            if (qvr.GetPendingOffscreenRequest(type, sizeof type, &fps, &width, &height, nullptr))
                frame.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
            if (!frame.empty()) {
                for (size_t i = 0; i < frame.size(); i += 4) {
                    frame[i] = static_cast<uint8_t>(i / 4 % static_cast<size_t>(width) + tick * 4);
                    frame[i + 3] = 255;
                }
                qvr.PushFrame(frame.data(), width, height, width * 4);
            }
            char text[256];
            for (int n; (n = qvr.GetPendingInput(text, sizeof text)) > 0;)
                if (std::string(text, static_cast<size_t>(n)) == "hello host") ++messages;
            std::this_thread::sleep_for(33ms);
        }
    }

    const qvrhost::QivaraApi& qvr;
    std::atomic<bool> stop{false};
    std::atomic<int> messages{0};
    std::thread poller;
};

}  // namespace

int main() {
    testsrtp::Sender srtp;  // the host's own
    std::unique_ptr<HostSctp> sctp;
    const qvrhost::QivaraLibrary* library = nullptr;  // never unloaded, as in the host
    std::unique_ptr<Editor> editor;
    std::set<long> before;  // the threads when the server was started
    std::set<long> own;     // threads of the host's that began since

    auto answer = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "srtp-init") {
            answer("srtp-init " + std::to_string(srtp_init()));
        } else if (command == "srtp-shutdown") {
            answer("srtp-shutdown " + std::to_string(srtp_shutdown()));
        } else if (command == "srtp-session") {
            answer("srtp-session " + std::to_string(srtp.Create()));
        } else if (command == "srtp-protect") {
            answer("srtp-protect " + std::to_string(srtp.Protect()));
        } else if (command == "sctp-up") {
            // usrsctp starts a thread of its own, and the wire is another.
            const std::set<long> earlier = Threads();
            if (!sctp) sctp = std::make_unique<HostSctp>();
            const std::string result = sctp->Up();
            for (const long id : Threads())
                if (!earlier.count(id)) own.insert(id);
            answer("sctp-up " + result);
        } else if (command == "sctp-ping") {
            answer(sctp ? "sctp-ping " + sctp->Ping() + " foreign " + std::to_string(sctp->Foreign())
                        : "sctp-ping no association");
        } else if (command == "load") {
            if (!library) library = new qvrhost::QivaraLibrary();
            if (!library->Complete()) {
                answer("load failed: " + library->Error());
                continue;
            }
            if (!editor) editor = std::make_unique<Editor>(library->api);
            answer("load ok");
        } else if (command == "start" && editor) {
            const int port = library->api.StartServer(0);
            before = Threads();
            answer("port " + std::to_string(port));
        } else if (command == "stop" && editor) {
            library->api.StopServer();
            size_t left = 0;
            testwait::Until(30s, [&] {
                left = 0;
                for (const long id : Threads())
                    if (!before.count(id) && !own.count(id)) ++left;
                return left == 0;
            });
            answer(left == 0 ? "stopped" : "stopped, " + std::to_string(left) + " threads left");
        } else if (command == "messages" && editor) {
            answer("messages " + std::to_string(editor->Messages()));
        } else {
            answer("unknown command: " + command);
        }
    }
    if (editor) library->api.StopServer();
    editor.reset();
    return 0;
}
