#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "signaling/HttpRequestReader.h"

// The accepted connections of one server. One thread does every socket's reading and
// writing (non-blocking, epoll) and a pool of workers runs the admitted requests, so a
// connection holds a worker only while its request runs: idle, slow and refused clients
// each cost a connection slot, never a worker.
//
// Per connection: requests are answered one at a time and in order (pipelined ones wait
// in the reader); the wait for a request's first byte, the time from that byte to the end
// of its head and to the end of its body, the writing of an answer and the drain after a
// refusal each have a deadline that arriving bytes do not renew. Past the connection
// limit, a new connection takes the slot of the oldest one that has no request running.
class HttpConnections {
public:
    struct Reply {
        std::string bytes;   // the whole answer, written in one piece
        bool close = false;  // end the connection after it
    };

    struct Handlers {
        // Runs an admitted request on a worker. `last`: the connection ends after the answer.
        std::function<Reply(HttpRequest& request, bool last)> answer;
        // The answer that ends a connection whose request the reader refused.
        std::function<std::string(const HttpRequestReader::Refusal& refusal)> refuse;
    };

    struct Settings {
        size_t workers = 8;
        size_t maxConnections = 128;
        size_t maxRequestsPerConnection = 100;
        std::chrono::milliseconds idle{5000};     // keep-alive wait for a request's first byte
        std::chrono::milliseconds head{5000};     // first byte to the end of the head
        std::chrono::milliseconds request{10000}; // first byte to the end of the body
        std::chrono::milliseconds write{5000};    // one answer
        std::chrono::milliseconds linger{2000};   // reading what follows a refusal, unparsed
        HttpRequestLimits limits;
    };

    HttpConnections(Handlers handlers, const Settings& settings);
    ~HttpConnections();  // Drain()
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Takes over an accepted socket; any thread.
    void Adopt(int fd);

    // Closes the idle connections, answers (as the last on their connection) the requests
    // already begun, then joins every thread. Bounded by the deadlines above and by the
    // requests that are running. Idempotent.
    void Drain();

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;
    // While its request runs, a connection's socket belongs to the worker, which writes
    // what of the answer the socket takes at once; the rest is left to the reactor.
    struct Task {
        uint64_t id;
        int fd;
        HttpRequest request;
        bool last;
    };
    struct Done {
        uint64_t id;
        Reply reply;
        bool last;
        size_t sent = 0;
        bool failed = false;
    };

    void Run();
    void Work();
    void Wake();
    void Register(int fd, Clock::time_point now);
    void OnEvents(Connection& c, uint32_t events, Clock::time_point now);
    void ReadFrom(Connection& c, Clock::time_point now);
    void Serve(Connection& c, Clock::time_point now);
    void Finish(Done& done, Clock::time_point now);
    void Flush(Connection& c, Clock::time_point now);
    void Watch(Connection& c);
    void Close(Connection& c);
    Clock::time_point DeadlineOf(const Connection& c) const;
    bool MakeRoom();

    const Handlers handlers;
    const Settings settings;
    int epollFd = -1;
    int wakeFd = -1;

    // Reactor thread only.
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t nextId = 1;
    bool draining = false;
    std::vector<char> readBuffer;

    std::mutex mutex;                 // guards the three queues and drainRequested
    std::vector<int> adopted;
    std::vector<Done> done;
    bool drainRequested = false;
    std::deque<Task> tasks;
    bool workersStop = false;
    std::condition_variable taskCv;

    std::mutex drainMutex;            // one Drain at a time
    std::thread reactor;
    std::vector<std::thread> workers;
};
