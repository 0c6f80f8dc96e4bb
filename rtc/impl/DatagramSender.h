#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rtc/Common.h"

namespace rtc::impl {

// One datagram of a batch; the bytes stay the caller's.
struct Datagram {
    const byte* data = nullptr;
    size_t size = 0;
};

// Sends batches of datagrams to one address on its own duplicate of a UDP socket: each
// run of equal-size datagrams as one message that the kernel cuts into segments (UDP GSO,
// Linux 4.18), and all messages of a batch in one sendmmsg call. Where the kernel or the
// device refuses GSO, every datagram is a message of its own, still one call per batch.
class DatagramSender {
public:
    // The kernel's bounds on one GSO message: UDP_MAX_SEGMENTS of Linux 4.18 on (raised
    // later, so this holds everywhere), and the payload of one IPv4 datagram (65535 less
    // the IP and UDP headers).
    static constexpr size_t MaxSegments = 64;
    static constexpr size_t MaxMessageBytes = 65507;
    // Messages per sendmmsg call (UIO_MAXIOV).
    static constexpr size_t MaxMessagesPerCall = 1024;

    // Datagrams [first, first + count) of a batch as one message of segments of
    // `segmentSize` octets (every one of that size but the last, which may be shorter).
    struct Run {
        size_t first = 0;
        size_t count = 0;
        size_t segmentSize = 0;
        bool operator==(const Run& other) const {
            return first == other.first && count == other.count && segmentSize == other.segmentSize;
        }
    };
    // How a batch is cut into messages, in order; without segmentation, one per datagram.
    static void plan(const Datagram* datagrams, size_t count, bool segmentation, std::vector<Run>& runs);

    // A sender on a duplicate of `fd`, or null when `fd` is not a UDP socket of the
    // address's family (a relay's or a stream socket is not ours to write).
    static std::unique_ptr<DatagramSender> create(int fd, const sockaddr* to, socklen_t toLength,
                                                  bool segmentation = true);
    ~DatagramSender();
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    struct Result {
        size_t sent = 0;   // datagrams handed to the kernel, from the first on
        int error = 0;     // errno of the call that stopped short; 0 when all were sent
        size_t calls = 0;  // system calls made
    };
    // Any thread. Stops at the first datagram the kernel refuses; those after it are not sent.
    Result send(const Datagram* datagrams, size_t count);

    bool segmentation() const { return mSegmentation.load(std::memory_order_relaxed); }

private:
    DatagramSender(int fd, const sockaddr* to, socklen_t toLength, bool segmentation);

    const int mFd;
    sockaddr_storage mTo{};
    const socklen_t mToLength;
    // Cleared for good the first time the kernel refuses a GSO message.
    std::atomic<bool> mSegmentation;
};

}  // namespace rtc::impl
