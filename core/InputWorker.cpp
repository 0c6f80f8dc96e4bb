/*
 * Post queues each message under one mutex and wakes a thread started on first use, whose Run pops
 * one message at a time and calls the handler with the lock released. Stop raises a counter,
 * clears the queue and joins the thread outside the lock, so the next Post starts a fresh thread.
 */
#include "core/InputWorker.h"

#include <system_error>
#include <utility>

InputWorker::InputWorker(Handler eventHandler) : handler(std::move(eventHandler)) {}

InputWorker::~InputWorker() {
    Stop();
}

uint64_t InputWorker::Post(std::string message) {
    std::unique_lock<std::mutex> lock(mutex);
    // While any Stop is in progress the message is discarded and 0 returned.
    if (stopping > 0) return 0;
    if (!thread.joinable()) {
        try {
            thread = std::thread(&InputWorker::Run, this);
        } catch (const std::system_error&) {
            lock.unlock();
            // The lock is released first, so the handler runs on the caller's thread without
            // holding the queue.
            handler(message);
            return 0;
        }
    }
    const uint64_t dropped = queue.Push(std::move(message));
    lock.unlock();
    wake.notify_one();
    return dropped;
}

void InputWorker::Stop() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stopping;
        queue.Clear();
        ending = std::move(thread);
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> lock(mutex);
    --stopping;
}

void InputWorker::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping > 0 || queue.Size() > 0; });
        // Checked before popping, so a Stop ends the thread even with messages queued after the
        // clear.
        if (stopping > 0) return;
        std::string message;
        queue.Pop(message);
        lock.unlock();
        try {
            handler(message);
        } catch (...) {
            // A handler that throws loses its own message only.
        }
        lock.lock();
    }
}
