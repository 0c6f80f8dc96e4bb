#pragma once

#include <gtest/gtest.h>

#include <cstdint>

namespace testnet {

// True inside the loopback-only namespace that EnterPrivateNetwork() sets up.
bool InPrivateNetwork();
// As root, runs this program again, with the same arguments, in a new network namespace
// with only loopback up; returns only when that is not possible or already done.
void EnterPrivateNetwork(int argc, char** argv);

// Drops this share of the UDP packets arriving in the namespace (both directions on
// loopback), with nftables on the input hook so that senders see no errors; false when
// the rules could not be set. Restored by RestoreNetwork() or at the end of the scope.
bool DropIncomingUdp(int percent);
// Drops every arriving RTP packet (version 2, no padding, extension or CSRC) whose sequence
// number is `sequenceNumber`, as a lossy link drops one packet; the same rules apply.
bool DropIncomingRtp(uint16_t sequenceNumber);
void RestoreNetwork();

struct LossyNetwork {
    explicit LossyNetwork(int percent) : ok(DropIncomingUdp(percent)) {}
    ~LossyNetwork() { RestoreNetwork(); }
    const bool ok;
};

struct LostRtpPacket {
    explicit LostRtpPacket(uint16_t sequenceNumber) : ok(DropIncomingRtp(sequenceNumber)) {}
    ~LostRtpPacket() { RestoreNetwork(); }
    const bool ok;
};

}  // namespace testnet

// Tests that run ICE skip themselves outside the private namespace.
#define REQUIRE_PRIVATE_NETWORK()                                                        \
    do {                                                                                 \
        if (!testnet::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)"; \
    } while (0)
