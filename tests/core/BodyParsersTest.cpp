// What the core reads out of browser messages and request bodies by plain byte search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QivaraServer.h"

namespace {

TEST(BodyParsers, HeartbeatIsDecidedByThreeSearchesAndTheLength) {
    const std::string padded99 = "{\"type\":\"heartbeat\",\"p\":\"" + std::string(99 - 27, 'x') + "\"}";
    const std::string padded100 = "{\"type\":\"heartbeat\",\"p\":\"" + std::string(100 - 27, 'x') + "\"}";
    ASSERT_EQ(padded99.size(), 99u);
    ASSERT_EQ(padded100.size(), 100u);
    const struct {
        std::string message;
        bool heartbeat;
    } rows[] = {
        {"{\"type\":\"heartbeat\"}", true},
        {"{\"heartbeat\":1,\"type\":\"x\"}", true},
        {padded99, true},
        {padded100, false},
        {"{\"type\":\"heartbeat_ack\"}", false},
        {"{\"type\":\"heartbeat\",\"x\":\"heartbeat_ack\"}", false},  // anywhere
        {"{\"type\":\"heartbeat\",\"x\":\"heartbeat_ack2\"}", true},  // the closing quote counts
        {"{\"kind\":\"heartbeat\"}", false},
        {"{\"type\":\"Heartbeat\"}", false},
        {"\"heartbeat\"", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(QivaraServer::IsHeartbeat(row.message), row.heartbeat) << row.message;
}

TEST(BodyParsers, IceServerListIsEveryQuotedTextBetweenTheBrackets) {
    using List = std::vector<std::string>;
    const struct {
        std::string body;
        List servers;
    } rows[] = {
        {R"({"iceServers":["stun:a.example:3478","turn:b.example"]})", {"stun:a.example:3478", "turn:b.example"}},
        {R"({"iceServers":[{"urls":"x"}]})", {"urls", "x"}},
        {"", {}},
        {R"({"iceServers":[]})", {}},
        {R"({"iceServers":"stun:a"})", {}},
        {R"({"urls":["a"],"iceServers":["b"]})", {"b"}},
        {R"({"iceServers":["a\"b"]})", {"a\\"}},  // no unescaping: the quote ends the item
        {R"({"iceServers":["x]y","z"]})", {}},   // the first ] closes the list
        {R"({"iceServers":["a","b")", {}},       // no ]
        {R"({"iceServers":["a","b])", {"a"}},
        {R"({"iceservers":["a"]})", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(QivaraServer::ParseIceServerList(row.body), row.servers) << row.body;
}

}  // namespace
