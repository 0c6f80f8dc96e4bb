/*
 * Keeps a running byte total beside a deque of messages, so Push can drop the oldest until both
 * the count bound and the byte bound hold, while Pop and Clear keep the total in step.
 */
#include "core/InputQueue.h"

#include <utility>

uint64_t InputQueue::Push(std::string message) {
    // A message over the byte bound by itself is refused and counted as the one dropped.
    if (message.size() > kMaxBytes) return 1;
    uint64_t dropped = 0;
    while (!messages.empty() && (messages.size() >= kMaxMessages || bytes + message.size() > kMaxBytes)) {
        bytes -= messages.front().size();
        messages.pop_front();
        ++dropped;
    }
    bytes += message.size();
    messages.push_back(std::move(message));
    return dropped;
}

bool InputQueue::Pop(std::string& message) {
    if (messages.empty()) return false;
    message = std::move(messages.front());
    messages.pop_front();
    bytes -= message.size();
    return true;
}

void InputQueue::Clear() {
    // Swapped out, so that the memory of a full queue goes back at once.
    std::deque<std::string>().swap(messages);
    bytes = 0;
}
