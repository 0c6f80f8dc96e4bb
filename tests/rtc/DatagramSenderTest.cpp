// Batches of datagrams on a UDP socket: how a batch is cut into GSO messages within the
// kernel's bounds, and what arrives on loopback, with and without segmentation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtc/impl/DatagramSender.h"

namespace {

using rtc::binary;
using rtc::impl::Datagram;
using rtc::impl::DatagramSender;
using Planned = DatagramSender::Run;

std::vector<Datagram> OfSizes(const std::vector<size_t>& sizes) {
    static const binary bytes(70000, std::byte{0x5A});
    std::vector<Datagram> datagrams;
    for (size_t size : sizes) datagrams.push_back(Datagram{bytes.data(), size});
    return datagrams;
}

std::vector<size_t> Repeat(size_t size, size_t count) { return std::vector<size_t>(count, size); }

std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DatagramSender, PlansRunsOfEqualSegmentsWithinTheKernelsBounds) {
    constexpr size_t kMaxSegments = DatagramSender::MaxSegments;
    // 1248 octets (a 1232-octet packet and a 16-octet tag): 52 fit in 65507, fewer than 64.
    constexpr size_t kFull = 1248;
    const size_t byBytes = DatagramSender::MaxMessageBytes / kFull;
    ASSERT_LT(byBytes, kMaxSegments);
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        std::vector<Planned> runs;
    };
    const Case cases[] = {
        {"one datagram", {1000}, {{0, 1, 1000}}},
        {"equal sizes make one message", Repeat(500, 10), {{0, 10, 500}}},
        {"a shorter one ends its run", {900, 900, 300, 900}, {{0, 3, 900}, {3, 1, 900}}},
        {"a longer one starts a new run", {300, 300, 900, 900}, {{0, 2, 300}, {2, 2, 900}}},
        {"a shorter first one is a run of its own", {100, 900}, {{0, 1, 100}, {1, 1, 900}}},
        {"at most the segment limit per message", Repeat(1000, kMaxSegments + 1),
         {{0, kMaxSegments, 1000}, {kMaxSegments, 1, 1000}}},
        {"at most 65507 octets per message", Repeat(kFull, byBytes + 1), {{0, byBytes, kFull}, {byBytes, 1, kFull}}},
        {"a frame: full packets and a short last one", Join(Repeat(kFull, 2 * byBytes + 3), {700}),
         {{0, byBytes, kFull}, {byBytes, byBytes, kFull}, {2 * byBytes, 4, kFull}}},
        {"a full-size datagram stands alone", {65507, 10}, {{0, 1, 65507}, {1, 1, 10}}},
        {"an empty datagram never joins a run", {10, 0, 10}, {{0, 1, 10}, {1, 1, 0}, {2, 1, 10}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto datagrams = OfSizes(c.sizes);
        std::vector<Planned> runs{{9, 9, 9}};
        DatagramSender::plan(datagrams.data(), datagrams.size(), true, runs);
        EXPECT_EQ(runs, c.runs);
        // Without segmentation, a message per datagram.
        DatagramSender::plan(datagrams.data(), datagrams.size(), false, runs);
        ASSERT_EQ(runs.size(), c.sizes.size());
        for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], (Planned{i, 1, c.sizes[i]}));
    }
}

struct Socket {
    explicit Socket(int type = SOCK_DGRAM, int family = AF_INET) : fd(socket(family, type, 0)) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

sockaddr_in Loopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// A receiving socket with room for a whole batch, so that none is dropped on arrival.
struct Receiver {
    Receiver() {
        const int size = 8 << 20;
        if (setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(socket.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval wait{2, 0};
        setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        address = Loopback(socket.fd);
    }
    std::vector<binary> take(size_t count) {
        std::vector<binary> received;
        binary buffer(70000);
        while (received.size() < count) {
            const ssize_t n = recv(socket.fd, buffer.data(), buffer.size(), 0);
            if (n < 0) break;
            received.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return received;
    }
    Socket socket;
    sockaddr_in address{};
};

// Distinct contents: the index in the first two octets, then a pattern of it.
std::vector<binary> Numbered(const std::vector<size_t>& sizes) {
    std::vector<binary> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        binary d(sizes[i]);
        for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::byte>(k < 2 ? i >> (8 * k) : i * 7 + k);
        out.push_back(std::move(d));
    }
    return out;
}

// A batch as a frame's packets are: full ones past the per-message limits, a short last one,
// then a second frame's few; every datagram arrives whole and in order, in one call.
TEST(DatagramSender, DeliversBatchesInOrderInOneCall) {
    for (const bool segmentation : {true, false}) {
        SCOPED_TRACE(segmentation ? "with GSO" : "without GSO");
        const auto sizes = Join(Join(Repeat(1248, 130), {411}), Join(Repeat(1000, 70), {12, 12}));
        const auto payloads = Numbered(sizes);
        std::vector<Datagram> datagrams;
        for (const auto& p : payloads) datagrams.push_back(Datagram{p.data(), p.size()});

        Receiver receiver;
        Socket out;
        Loopback(out.fd);
        auto sender = DatagramSender::create(out.fd, reinterpret_cast<const sockaddr*>(&receiver.address),
                                             sizeof receiver.address, segmentation);
        ASSERT_TRUE(sender);
        const auto result = sender->send(datagrams.data(), datagrams.size());
        EXPECT_EQ(result.sent, datagrams.size());
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.calls, 1u);
        // The kernel took every message as planned, so none of them crossed its bounds.
        EXPECT_EQ(sender->segmentation(), segmentation);
        const auto received = receiver.take(payloads.size());
        ASSERT_EQ(received.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) ASSERT_EQ(received[i], payloads[i]) << "datagram " << i;
    }
}

TEST(DatagramSender, StopsAtTheFirstDatagramTheKernelRefuses) {
    Receiver receiver;
    Socket out;
    auto sender = DatagramSender::create(out.fd, reinterpret_cast<const sockaddr*>(&receiver.address),
                                         sizeof receiver.address);
    ASSERT_TRUE(sender);
    // 70000 octets fit no UDP datagram.
    const auto payloads = Numbered({100, 100, 70000, 100});
    std::vector<Datagram> datagrams;
    for (const auto& p : payloads) datagrams.push_back(Datagram{p.data(), p.size()});
    const auto result = sender->send(datagrams.data(), datagrams.size());
    EXPECT_EQ(result.sent, 2u);
    EXPECT_EQ(result.error, EMSGSIZE);
    const auto received = receiver.take(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], payloads[1]);
}

// Only a UDP socket of the destination's family is ours to write; the sender keeps its own
// descriptor, so closing the one it was given changes nothing.
TEST(DatagramSender, TakesOnlyUdpSocketsOfTheDestinationsFamilyAndOutlivesTheGivenOne) {
    Receiver receiver;
    const auto* to = reinterpret_cast<const sockaddr*>(&receiver.address);
    {
        Socket stream(SOCK_STREAM);
        EXPECT_FALSE(DatagramSender::create(stream.fd, to, sizeof receiver.address));
        Socket v6(SOCK_DGRAM, AF_INET6);
        EXPECT_FALSE(DatagramSender::create(v6.fd, to, sizeof receiver.address));
        Socket local(SOCK_DGRAM, AF_UNIX);
        EXPECT_FALSE(DatagramSender::create(local.fd, to, sizeof receiver.address));
        EXPECT_FALSE(DatagramSender::create(-1, to, sizeof receiver.address));
        Socket udp;
        EXPECT_FALSE(DatagramSender::create(udp.fd, nullptr, 0));
    }
    auto given = std::make_unique<Socket>();
    auto sender = DatagramSender::create(given->fd, to, sizeof receiver.address);
    ASSERT_TRUE(sender);
    given.reset();
    const binary payload(300, std::byte{7});
    const Datagram datagram{payload.data(), payload.size()};
    EXPECT_EQ(sender->send(&datagram, 1).sent, 1u);
    const auto received = receiver.take(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], payload);
}

}  // namespace
