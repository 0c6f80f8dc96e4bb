#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "rtc/Rtp.h"
#include "tests/rtc/AnsweringPeer.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"
#include "webrtc/WebRtcSession.h"

namespace sessiontest {

// Small H.264 frames sent through a connected session to the in-process peer, each waited
// for, and packets that the network loses on the way: what it takes to see a NACK answered.
class VideoProbe {
public:
    VideoProbe(WebRtcSession& videoSession, rtctest::AnsweringPeer& videoPeer)
        : session(videoSession), peer(videoPeer) {}

    // Key frames until one arrives, then a frame that ends where the peer stands.
    bool Start() {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (peer.receivedRtp().empty() && std::chrono::steady_clock::now() < end) {
            Send(1, true);
            testwait::Until(10ms, [&] { return !peer.receivedRtp().empty(); });
        }
        return !peer.receivedRtp().empty() && SendFrame(1, false);
    }

    // A frame of `slices` NAL units, one packet each, waited for (bounded) at the peer. On
    // loopback packets keep their order, so the last one received is then the frame's last.
    // The packets grow, so that each leaves as a datagram of its own, which a firewall rule
    // sees apart.
    bool SendFrame(int slices, bool key) {
        const size_t before = peer.receivedRtp().size();
        Send(slices, key);
        return testwait::Until(std::chrono::seconds(10), [&] {
            const std::vector<rtc::binary> packets = peer.receivedRtp();
            if (packets.size() <= before) return false;
            const auto last = rtc::RtpHeader::parse(packets.back().data(), packets.back().size());
            if (!last || !last->marker) return false;
            ssrc = last->ssrc;
            nextSequence = static_cast<uint16_t>(last->sequenceNumber + 1);
            return true;
        });
    }

    // The frame alone, not waited for.
    void Send(int slices, bool key) {
        std::vector<uint8_t> unit;
        for (int i = 0; i < slices; ++i) {
            unit.insert(unit.end(), {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)});
            unit.insert(unit.end(), static_cast<size_t>(4 + 8 * i), uint8_t{7});
        }
        timestampUs += 33333;
        session.SendH264NalUnit(unit.data(), static_cast<int32_t>(unit.size()), timestampUs, key);
    }

    // A packet that the peer never got: the first of a two-packet frame, dropped on arrival.
    bool LosePacket(uint16_t& lost) {
        lost = nextSequence;
        testnet::LostRtpPacket loss(lost);
        return loss.ok && SendFrame(2, false);
    }

    uint32_t Ssrc() const { return ssrc; }

private:
    WebRtcSession& session;
    rtctest::AnsweringPeer& peer;
    int64_t timestampUs = 0;
    uint32_t ssrc = 0;
    uint16_t nextSequence = 0;  // of the next video packet
};

}  // namespace sessiontest
