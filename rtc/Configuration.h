#pragma once

#include <cstdint>
#include <vector>

#include "rtc/Common.h"

namespace rtc {

// A STUN or TURN server (RFC 7064, RFC 7065 URLs).
struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host[:port]", "turn:[user:password@]host[:port][?transport=udp|tcp]", "turns:..."
    // (default ports 3478, and 5349 for the secure forms). Throws rtc::Error on a bad URL.
    IceServer(const string& url);
    IceServer(string hostname, uint16_t port);
    IceServer(string hostname, uint16_t port, string username, string password,
              RelayType relayType = RelayType::TurnUdp);

    string hostname;
    uint16_t port;
    Type type;
    string username;
    string password;
    RelayType relayType;
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

}  // namespace rtc
