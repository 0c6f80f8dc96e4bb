#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Browser messages that wait, oldest first: for the host to poll them, or for the injector. A
// page that keeps sending faster than they are taken must not grow it without limit: it keeps
// the newest 10 000 messages or 16 MiB, whichever is less, and lets the oldest go. Its owner
// guards it with a lock of its own.
class InputQueue {
public:
    static constexpr size_t kMaxMessages = 10000;
    static constexpr size_t kMaxBytes = size_t{16} * 1024 * 1024;

    // Appends a message; returns how many messages were let go to make room (the new one
    // too, when it alone is larger than the byte bound).
    uint64_t Push(std::string message);
    // Takes the oldest message; false when there is none.
    bool Pop(std::string& message);
    void Clear();

    size_t Size() const { return messages.size(); }
    size_t Bytes() const { return bytes; }

private:
    std::deque<std::string> messages;
    size_t bytes = 0;  // the sum of the messages' sizes
};
