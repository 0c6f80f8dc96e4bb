#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "signaling/HttpSignalingCallbacks.h"

// The loopback HTTP/1.1 control and signaling server. Start and Stop come from the host's
// thread; the routes run on the server's workers and call the callbacks given to Start.
class HttpSignaling {
public:
    HttpSignaling();
    ~HttpSignaling();
    HttpSignaling(const HttpSignaling&) = delete;
    HttpSignaling& operator=(const HttpSignaling&) = delete;

    // Starts on 127.0.0.1 at `port` (0: any free port) and returns the bound port, 0 on
    // failure. While running, returns the bound port and ignores `callbacks`.
    // Waits at most about 5 s for the bind.
    int Start(int port, const HttpSignalingCallbacks& callbacks);

    // Waits at most about 100 ms for the server thread, then lets it finish on its own.
    void Stop();

    // The first step of a stop that takes a while: from now on every request is answered
    // with the shutdown answer, while the server runs on until Stop.
    void StopServing();

    // Builds, in this thread, what the HTTP library builds at its first use of a request
    // path. Its function-local statics are destroyed at exit in reverse order of their
    // construction, so an owner whose exit handler stops a server calls this first.
    static void PrepareLibrary();

    bool IsRunning() const;
    int GetBoundPort() const;

private:
    // One server object with everything its threads touch. A server thread that Stop let
    // go keeps its generation alive and never reaches this object or a later generation.
    struct Generation;

    static void ServerThread(std::shared_ptr<Generation> generation, int port);
    void ReleaseEndedGeneration();

    std::thread serverThread;                 // host thread, under lifecycleMutex
    std::shared_ptr<Generation> generation;   // written under lifecycleMutex; read atomically
    std::mutex lifecycleMutex;                // held for the whole of Start and of Stop
};
