#pragma once

#include <cstdint>

#include "rtc/Common.h"

namespace rtc {

// One ICE candidate (RFC 8839 section 5.1) with the media id it belongs to.
class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo };

    Candidate();
    // Accepts "candidate:...", "a=candidate:..." or the bare attribute value.
    // Throws rtc::Error when the text is not a candidate.
    explicit Candidate(string candidate);
    Candidate(string candidate, string mid);

    void hintMid(string mid);  // sets the mid when none is set

    string foundation() const;
    uint32_t component() const;
    Type type() const;
    string typeString() const;  // "host", "srflx", "prflx", "relay"
    TransportType transportType() const;
    uint32_t priority() const;
    string address() const;  // as written: an IP address or a host name (mDNS .local names)
    uint16_t port() const;
    // Extensions after the mandatory fields (raddr, rport, generation, ...), as written.
    string extensions() const;

    // The W3C form, "candidate:<foundation> <component> ...", as
    // RTCPeerConnection.addIceCandidate() expects it.
    string candidate() const;
    string mid() const;
    operator string() const;  // same as candidate()

    bool operator==(const Candidate& other) const;
    bool operator!=(const Candidate& other) const { return !(*this == other); }

private:
    string mFoundation;
    uint32_t mComponent = 0;
    string mTransport;
    uint32_t mPriority = 0;
    string mAddress;
    uint16_t mPort = 0;
    string mTypeString;
    string mExtensions;
    string mMid;
};

}  // namespace rtc
