#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/InputQueue.h"

// Runs the browser's input events one after another, in the order they came, on a thread of
// its own. A click may wait up to about 120 ms for its application to come to the front; on
// the transport's thread that wait would hold back the connection's other work (its other
// channels, its state and track events), here it holds back only the input after it.
class InputWorker {
public:
    using Handler = std::function<void(const std::string& message)>;

    // `handler` runs on the worker's thread, one message at a time.
    explicit InputWorker(Handler eventHandler);
    ~InputWorker();
    InputWorker(const InputWorker&) = delete;
    InputWorker& operator=(const InputWorker&) = delete;

    // Queues a message behind those waiting (the queue's bound may let the oldest go: their
    // number is returned). The thread starts with the first message; when none can be
    // started, the handler runs on the caller's thread instead. Dropped during a Stop.
    uint64_t Post(std::string message);
    // Drops what waits, lets the running message finish and ends the thread; the next Post
    // starts a new one. Never called from the handler.
    void Stop();

private:
    void Run();

    const Handler handler;
    std::mutex mutex;
    std::condition_variable wake;
    // The fields below are under mutex.
    InputQueue queue;
    int stopping = 0;  // Stop calls in progress
    std::thread thread;
};
