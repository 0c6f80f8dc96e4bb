#include "rtc/impl/DatagramSender.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtc::impl {

namespace {

union Control {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
    cmsghdr align;
};

// Buffers of the calls this thread makes, kept from batch to batch.
struct Scratch {
    std::vector<DatagramSender::Run> runs;
    std::vector<iovec> iov;
    std::vector<mmsghdr> headers;
    std::vector<Control> controls;
};

Scratch& scratch() {
    thread_local Scratch instance;
    return instance;
}

int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

void DatagramSender::plan(const Datagram* datagrams, size_t count, bool segmentation, std::vector<Run>& runs) {
    runs.clear();
    for (size_t at = 0; at < count;) {
        Run run{at, 1, datagrams[at].size};
        size_t bytes = datagrams[at].size;
        // A run continues with datagrams of its segment size and ends with the first
        // shorter one (UDP GSO cuts every segment but the last to the same size).
        while (segmentation && run.count < MaxSegments && at + run.count < count) {
            const size_t next = datagrams[at + run.count].size;
            if (next > run.segmentSize || next == 0 || bytes + next > MaxMessageBytes) break;
            bytes += next;
            ++run.count;
            if (next < run.segmentSize) break;
        }
        runs.push_back(run);
        at += run.count;
    }
}

std::unique_ptr<DatagramSender> DatagramSender::create(int fd, const sockaddr* to, socklen_t toLength,
                                                       bool segmentation) {
    if (fd < 0 || !to || toLength > sizeof(sockaddr_storage)) return nullptr;
    if (socketOption(fd, SO_TYPE) != SOCK_DGRAM || socketOption(fd, SO_PROTOCOL) != IPPROTO_UDP ||
        socketOption(fd, SO_DOMAIN) != to->sa_family)
        return nullptr;
    // A duplicate of its own stays valid however the owner of `fd` closes it; it shares the
    // socket, its port and its non-blocking mode.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    return std::unique_ptr<DatagramSender>(new DatagramSender(own, to, toLength, segmentation));
}

DatagramSender::DatagramSender(int fd, const sockaddr* to, socklen_t toLength, bool segmentation)
    : mFd(fd), mToLength(toLength), mSegmentation(segmentation) {
    std::memcpy(&mTo, to, toLength);
}

DatagramSender::~DatagramSender() { close(mFd); }

DatagramSender::Result DatagramSender::send(const Datagram* datagrams, size_t count) {
    Result result;
    if (count == 0) return result;
    const bool segmented = segmentation();
    Scratch& s = scratch();
    plan(datagrams, count, segmented, s.runs);

    s.iov.resize(count);
    for (size_t i = 0; i < count; ++i)
        s.iov[i] = iovec{const_cast<byte*>(datagrams[i].data), datagrams[i].size};
    s.headers.assign(s.runs.size(), mmsghdr{});
    s.controls.resize(s.runs.size());
    for (size_t m = 0; m < s.runs.size(); ++m) {
        const Run& run = s.runs[m];
        msghdr& header = s.headers[m].msg_hdr;
        header.msg_name = &mTo;
        header.msg_namelen = mToLength;
        header.msg_iov = &s.iov[run.first];
        header.msg_iovlen = run.count;
        if (run.count < 2) continue;
        header.msg_control = s.controls[m].bytes;
        header.msg_controllen = sizeof s.controls[m].bytes;
        cmsghdr* control = CMSG_FIRSTHDR(&header);
        control->cmsg_level = SOL_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segmentSize = static_cast<uint16_t>(run.segmentSize);
        std::memcpy(CMSG_DATA(control), &segmentSize, sizeof segmentSize);
    }

    for (size_t done = 0; done < s.runs.size();) {
        const size_t batch = std::min(s.runs.size() - done, MaxMessagesPerCall);
        const int n = sendmmsg(mFd, &s.headers[done], static_cast<unsigned>(batch), 0);
        ++result.calls;
        if (n > 0) {
            for (size_t m = done; m < done + static_cast<size_t>(n); ++m) result.sent += s.runs[m].count;
            done += static_cast<size_t>(n);
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        // The kernel or the device takes no GSO (EIO without checksum offload, EINVAL for
        // a segment size past the path's MTU): from here on, a message per datagram.
        if (segmented && s.runs[done].count > 1 && (error == EIO || error == EINVAL)) {
            mSegmentation.store(false, std::memory_order_relaxed);
            const size_t from = result.sent;
            const Result rest = send(datagrams + from, count - from);
            result.sent += rest.sent;
            result.error = rest.error;
            result.calls += rest.calls;
            return result;
        }
        result.error = error;
        break;
    }
    return result;
}

}  // namespace rtc::impl
