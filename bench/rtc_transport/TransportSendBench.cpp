// Cost of the media send path on the sending thread, beside the floor measured in the same
// process on the same loopback. The track: its chain (H.264 packetizer, sender reporter,
// NACK responder), SRTP and the hand-over to the network, against the in-process answering
// peer in a private network namespace. The floor: the same packets written into buffers
// made once, protected in place with AES-128-GCM by OpenSSL under a key set once (the
// cheapest AEAD at hand; libsrtp2 as Debian builds it costs half as much again) and handed
// to the kernel with UDP GSO (sendmmsg where the kernel has no GSO), to a socket that a
// thread drains.
//
// Rounds of the two alternate; the table shows medians, and the ratio of the CPU times
// within each pair of rounds (its median, interval and quartiles: a busy machine moves both
// rounds of a pair alike). Needs root (network namespace).
//
//   rtc_transport_bench [rounds=9] [frames per round=300]
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/media/PairedRounds.h"
#include "rtc/H264RtpPacketizer.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Track.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/PrivateNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kFragment = 1220;  // the session's H.264 fragment size

double ThreadCpu() { return Now(CLOCK_THREAD_CPUTIME_ID); }

// One connected pair, set up once for all rounds.
struct Connected {
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    rtc::PeerConnection pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(42, "bench", 96, 90000);
    rtctest::AnsweringPeer peer{{"active", false, true, false}};

    Connected() {
        rtc::Description::Video video("video");
        video.addH264Codec(96);
        video.addSSRC(42, "bench");
        track = pc.addTrack(video);
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(
            rtc::H264RtpPacketizer::Separator::LongStartSequence, config, kFragment);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        track->setMediaHandler(packetizer);
        bool open = false;
        track->onOpen([this, &open] {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        });
        pc.setLocalDescription();
        pc.setRemoteDescription(
            rtc::Description(peer.answer(*pc.localDescription()), rtc::Description::Type::Answer));
        std::unique_lock lock(mutex);
        connected = cv.wait_for(lock, 10s, [&] { return open; });
        track->onOpen(nullptr);
    }
    ~Connected() { pc.close(); }
};

// An Annex B access unit of `size` bytes: one IDR slice of noise.
rtc::binary AccessUnit(size_t size) {
    std::mt19937 random(7);
    rtc::binary unit(size);
    for (auto& b : unit) b = static_cast<std::byte>(1 + random() % 255);
    unit[0] = unit[1] = unit[2] = std::byte{0};
    unit[3] = std::byte{1};
    unit[4] = std::byte{0x65};
    return unit;
}

// The least the work can cost: FU-A packets of the access unit's one NAL unit written
// into buffers made once, AES-GCM in place (header authenticated, a 16-octet tag), the
// frame in as few sends as the kernel takes.
class Floor {
public:
    Floor() {
        receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(receiver_, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t length = sizeof to_;
        getsockname(receiver_, reinterpret_cast<sockaddr*>(&to_), &length);
        timeval tick{0, 100000};
        setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        drain_ = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!stop_) recv(receiver_, buffer.data(), buffer.size(), 0);
        });

        unsigned char key[16];
        for (auto& k : key) k = static_cast<unsigned char>(std::rand());
        cipher_ = EVP_CIPHER_CTX_new();
        ok_ = cipher_ != nullptr && EVP_EncryptInit_ex(cipher_, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1;
    }
    ~Floor() {
        stop_ = true;
        drain_.join();
        close(sender_);
        close(receiver_);
        EVP_CIPHER_CTX_free(cipher_);
    }
    bool ok() const { return ok_; }

    // Returns the number of packets of the frame.
    size_t send(const rtc::binary& unit, uint32_t timestamp) {
        const std::byte* nal = unit.data() + 4;
        const size_t nalSize = unit.size() - 4;
        const size_t chunk = kFragment - 2;
        const size_t count = (nalSize - 1 + chunk - 1) / chunk;
        const size_t stride = 12 + kFragment + kTag;
        buffer_.resize(count * stride);
        sizes_.resize(count);
        for (size_t i = 0; i < count; ++i) {
            auto* p = reinterpret_cast<uint8_t*>(buffer_.data() + i * stride);
            const size_t offset = 1 + i * chunk, length = std::min(chunk, nalSize - offset);
            p[0] = 0x80;
            p[1] = static_cast<uint8_t>((i + 1 == count ? 0x80 : 0) | 96);
            const uint16_t seq = sequence_++;
            p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq);
            p[4] = uint8_t(timestamp >> 24), p[5] = uint8_t(timestamp >> 16), p[6] = uint8_t(timestamp >> 8),
            p[7] = uint8_t(timestamp);
            p[8] = 0, p[9] = 0, p[10] = 0, p[11] = 42;
            const auto header = std::to_integer<uint8_t>(nal[0]);
            p[12] = static_cast<uint8_t>((header & 0xE0) | 28);
            p[13] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | (header & 0x1F));
            std::memcpy(p + 14, nal + offset, length);
            sizes_[i] = 14 + length + protect(p, 14 + length);
        }
        sendAll(stride, count);
        return count;
    }

private:
    static constexpr size_t kTag = 16;

    // The nonce from the SSRC and sequence number, the fixed header as associated data.
    size_t protect(uint8_t* packet, size_t size) {
        uint8_t iv[12] = {0, 0, packet[8], packet[9], packet[10], packet[11], 0, 0, 0, 0, packet[2], packet[3]};
        int n = 0;
        EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(cipher_, nullptr, &n, packet, 12);
        EVP_EncryptUpdate(cipher_, packet + 12, &n, packet + 12, static_cast<int>(size - 12));
        EVP_EncryptFinal_ex(cipher_, packet + size, &n);
        EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_AEAD_GET_TAG, kTag, packet + size);
        return kTag;
    }

    // The vectors are the floor's own, kept from frame to frame: it allocates nothing per frame.
    void sendAll(size_t stride, size_t count) {
        std::vector<iovec>& iov = iov_;
        std::vector<mmsghdr>& messages = messages_;
        auto& controls = controls_;
        iov.resize(count);
        messages.clear();
        controls.resize(count);
        size_t at = 0;
        while (at < count) {
            // A GSO message: equal sizes, the last may be shorter, at most 64 of them in 64 KiB.
            const size_t segment = sizes_[at];
            size_t end = at, bytes = 0;
            while (end < count && end - at < 64 && bytes + sizes_[end] <= 65507) {
                const bool shorter = sizes_[end] < segment;
                if (sizes_[end] > segment) break;
                iov[end] = {buffer_.data() + end * stride, sizes_[end]};
                bytes += sizes_[end++];
                if (shorter) break;
            }
            if (!gso_) end = at + 1;
            mmsghdr m{};
            m.msg_hdr.msg_name = &to_;
            m.msg_hdr.msg_namelen = sizeof to_;
            m.msg_hdr.msg_iov = &iov[at];
            m.msg_hdr.msg_iovlen = end - at;
            if (!gso_) iov[at] = {buffer_.data() + at * stride, sizes_[at]};
            if (gso_ && end - at > 1) {
                auto& control = controls[messages.size()];
                m.msg_hdr.msg_control = control.data();
                m.msg_hdr.msg_controllen = control.size();
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(segment);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            messages.push_back(m);
            at = end;
        }
        for (size_t sent = 0; sent < messages.size();) {
            const int n = sendmmsg(sender_, messages.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
            if (n <= 0) {
                if (gso_ && (errno == EINVAL || errno == EIO)) {
                    gso_ = false;
                    return sendAll(stride, count);
                }
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }

    int receiver_ = -1, sender_ = -1;
    sockaddr_in to_{};
    std::thread drain_;
    std::atomic<bool> stop_{false};
    EVP_CIPHER_CTX* cipher_ = nullptr;
    bool ok_ = false;
    bool gso_ = true;
    uint16_t sequence_ = 0;
    std::vector<std::byte> buffer_;
    std::vector<size_t> sizes_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> messages_;
    std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> controls_;
};

struct Figures {
    std::vector<double> cpuUsPerPacket, wallUsPerPacket, cpuMBps;
};

// Runs `frames` sends of the unit; the sending thread's CPU time and the wall clock.
template <typename Send>
void Round(int frames, size_t unitBytes, Figures& figures, Send&& send) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = ThreadCpu();
    size_t packets = 0;
    for (int i = 0; i < frames; ++i) packets += send();
    const double cpuSpent = ThreadCpu() - cpu;
    const double wallSpent = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    figures.cpuUsPerPacket.push_back(cpuSpent * 1e6 / double(packets));
    figures.wallUsPerPacket.push_back(wallSpent * 1e6 / double(packets));
    figures.cpuMBps.push_back(double(unitBytes) * frames / cpuSpent / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    testnet::EnterPrivateNetwork(argc, argv);
    if (!testnet::InPrivateNetwork()) {
        std::fprintf(stderr, "needs root for a private network namespace\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    auto* pair = new Connected();  // lives for the process: its threads end at exit
    if (!pair->connected) {
        std::fprintf(stderr, "the track did not open\n");
        return 1;
    }
    Floor floor;
    if (!floor.ok()) {
        std::fprintf(stderr, "no AES-GCM in OpenSSL\n");
        return 1;
    }
    std::printf("%d rounds of %d frames each, interleaved; medians. cpu = the sending thread's CPU time.\n",
                rounds, frames);
    std::printf("%-9s %7s | %12s %12s | %10s %10s | %11s %11s | %7s\n", "unit", "packets", "track us/pkt",
                "floor us/pkt", "track MB/s", "floor MB/s", "track wall", "floor wall", "track/floor pairs");
    uint32_t timestamp = 0;
    for (const size_t size : {size_t{4000}, size_t{40000}, size_t{200000}}) {
        const rtc::binary unit = AccessUnit(size);
        Figures track, bottom;
        auto sendTrack = [&] {
            pair->config->timestamp = timestamp += 3000;
            pair->track->send(unit);
            return (size - 5 + kFragment - 3) / (kFragment - 2);
        };
        auto sendFloor = [&] { return floor.send(unit, timestamp += 3000); };
        Figures warm;
        Round(frames / 4 + 1, size, warm, sendTrack);
        Round(frames / 4 + 1, size, warm, sendFloor);
        for (int r = 0; r < rounds; ++r) {
            if (r % 2) {
                Round(frames, size, bottom, sendFloor);
                Round(frames, size, track, sendTrack);
            } else {
                Round(frames, size, track, sendTrack);
                Round(frames, size, bottom, sendFloor);
            }
            // Let the peer's receive queue empty between rounds.
            std::this_thread::sleep_for(20ms);
        }
        const double t = Median(track.cpuUsPerPacket), f = Median(bottom.cpuUsPerPacket);
        std::printf("%6zu kB %7zu | %12.2f %12.2f | %10.0f %10.0f | %11.2f %11.2f | %s\n", size / 1000,
                    (size - 5 + kFragment - 3) / (kFragment - 2), t, f, Median(track.cpuMBps), Median(bottom.cpuMBps),
                    Median(track.wallUsPerPacket), Median(bottom.wallUsPerPacket),
                    FormatRatio(SummarizePairs(track.cpuUsPerPacket, bottom.cpuUsPerPacket)).c_str());
        std::fflush(stdout);
    }
    std::_Exit(0);  // the pair's threads are the runtime's; nothing to flush but stdout
}
