/*
 * Table-driven tests of the IceServer URL constructor. Well-formed stun, stuns, turn and turns
 * URLs must yield the listed type, host, port, credentials and relay transport, and malformed ones
 * must throw rtc::Error whose message contains "Invalid ICE server URL". The accepted cases fix
 * the defaults: port 3478 without TLS and 5349 with it, a UDP relay unless transport=tcp is given,
 * and a TLS relay for turns. They also show that scheme case is ignored, that IPv6 literals lose
 * their brackets and that credentials are percent-decoded. The user name ends at the first colon,
 * so in "alice:pa:ss" the password is "pa:ss".
 */
#include <gtest/gtest.h>

#include "rtc/Configuration.h"

namespace {

using rtc::IceServer;

// One accepted URL and the fields the parser must produce from it. An empty user or password
// string means no credentials are expected.
struct GoodUrl {
    const char* url;
    IceServer::Type type;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    IceServer::RelayType relay;
};

TEST(IceServer, ParsesUrls) {
    const GoodUrl cases[] = {
        {"stun:stun.example.org", IceServer::Type::Stun, "stun.example.org", 3478, "", "", IceServer::RelayType::TurnUdp},
        {"stun:10.0.0.1:19302", IceServer::Type::Stun, "10.0.0.1", 19302, "", "", IceServer::RelayType::TurnUdp},
        {"STUN:host", IceServer::Type::Stun, "host", 3478, "", "", IceServer::RelayType::TurnUdp},
        {"stuns:host", IceServer::Type::Stun, "host", 5349, "", "", IceServer::RelayType::TurnTls},
        {"stun:[::1]:4000", IceServer::Type::Stun, "::1", 4000, "", "", IceServer::RelayType::TurnUdp},
        {"stun:[2001:db8::1]", IceServer::Type::Stun, "2001:db8::1", 3478, "", "", IceServer::RelayType::TurnUdp},
        {"turn:relay.example.org", IceServer::Type::Turn, "relay.example.org", 3478, "", "", IceServer::RelayType::TurnUdp},
        {"turn:alice:s3cret@relay:3479", IceServer::Type::Turn, "relay", 3479, "alice", "s3cret", IceServer::RelayType::TurnUdp},
        {"turn:alice:pa:ss@relay", IceServer::Type::Turn, "relay", 3478, "alice", "pa:ss", IceServer::RelayType::TurnUdp},
        {"turn:a%40b:p%25w@relay", IceServer::Type::Turn, "relay", 3478, "a@b", "p%w", IceServer::RelayType::TurnUdp},
        {"turn:relay?transport=udp", IceServer::Type::Turn, "relay", 3478, "", "", IceServer::RelayType::TurnUdp},
        {"turn:relay:80?transport=tcp", IceServer::Type::Turn, "relay", 80, "", "", IceServer::RelayType::TurnTcp},
        {"turns:u:p@relay", IceServer::Type::Turn, "relay", 5349, "u", "p", IceServer::RelayType::TurnTls},
        {"turns:relay:443?transport=tcp", IceServer::Type::Turn, "relay", 443, "", "", IceServer::RelayType::TurnTls},
    };
    // SCOPED_TRACE tags every expectation in the pass with its URL, so a failure names the case
    // that broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        IceServer server(c.url);
        EXPECT_EQ(server.type, c.type);
        EXPECT_EQ(server.hostname, c.host);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.username, c.user);
        EXPECT_EQ(server.password, c.password);
        // For stun entries the table's TurnUdp only fills the field; relayType is compared only
        // when the parsed type is Turn.
        if (server.type == IceServer::Type::Turn) {
            EXPECT_EQ(server.relayType, c.relay);
        }
    }
}

// Each URL must throw. One that is accepted fails the test and prints the host it was parsed to.
// The check on the message makes sure the throw came from URL validation and not from some other
// rtc::Error.
TEST(IceServer, RejectsBadUrls) {
    const char* cases[] = {
        "",                              // nothing
        "stun.example.org",              // no scheme
        "http://host",                   // not an ICE scheme
        "stun:",                         // no host
        "stun::3478",                    // no host before the port
        "stun:host:",                    // empty port
        "stun:host:0",                   // port out of range
        "stun:host:65536",               // port out of range
        "stun:host:12ab",                // port not a number
        "stun:host:-1",                  // negative port
        "stun:[::1",                     // unterminated IPv6 literal
        "stun:[::1]x",                   // junk after the literal
        "stun:user:pw@host",             // credentials are for TURN only
        "stun:host?transport=udp",       // parameters are for TURN only
        "turn:host?transport=sctp",      // unknown transport
        "turn:host?foo=bar",             // unknown parameter
        "turns:host?transport=udp",      // TLS needs TCP
        "turn:userwithoutpassword@host", // credentials need both parts
        "turn::pw@host",                 // empty user name
        "turn:u:p%4@host",               // broken percent-encoding
        "turn:bad host",                 // white space in the host
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        try {
            IceServer server(url);
            ADD_FAILURE() << "accepted, host \"" << server.hostname << "\"";
        } catch (const rtc::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid ICE server URL"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
