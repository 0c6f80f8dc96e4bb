/*
 * Tests rtc::Candidate's parsing of ICE candidate text against a table of accepted and refused
 * inputs. Accepted inputs are normalised to the W3C form, and refused ones throw rtc::Error. The
 * test also checks the field accessors and how hintMid sets a missing mid.
 */
#include "rtc/Candidate.h"

#include <gtest/gtest.h>

namespace {

// One table row: the text given to the constructor and what candidate() must return for it.
struct ParseCase {
    const char* input;
    const char* w3c;  // expected candidate(); nullptr when the input must be refused
};

// In the accepted rows, an "a=" prefix and the trailing CRLF are stripped, and a bare form gains
// "candidate:". The transport name keeps its case (UDP or udp), and extensions such as generation
// or tcptype stay as given.
TEST(Candidate, TextFormsAreNormalisedToTheW3cForm) {
    const ParseCase cases[] = {
        {"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host",
         "candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host"},
        {"a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n",
         "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"},
        {"842163049 1 udp 1677729535 203.0.113.7 3478 typ srflx raddr 0.0.0.0 rport 0 generation 0",
         "candidate:842163049 1 udp 1677729535 203.0.113.7 3478 typ srflx raddr 0.0.0.0 rport 0 generation 0"},
        {"candidate:2 1 udp 2113937151 6c5b1c8e-2f3a.local 54321 typ host generation 0 network-cost 999",
         "candidate:2 1 udp 2113937151 6c5b1c8e-2f3a.local 54321 typ host generation 0 network-cost 999"},
        {"candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active",
         "candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"},
        {"", nullptr},
        {"candidate:", nullptr},
        {"candidate:1 1 udp 1 127.0.0.1 50000 host", nullptr},
        {"candidate:1 1 udp 1 127.0.0.1 70000 typ host", nullptr},
        {"candidate:1 0 udp 1 127.0.0.1 5000 typ host", nullptr},
        {"candidate:1 1 udp 99999999999 127.0.0.1 5000 typ host", nullptr},
        {"candidate:1 x udp 1 127.0.0.1 5000 typ host", nullptr},
        {"hello world", nullptr},
    };
    // The refused rows cover empty or short text, a missing "typ" keyword, port 70000, component
    // 0, a priority above 32 bits and a non-numeric component.
    for (const auto& c : cases) {
        if (c.w3c) {
            rtc::Candidate candidate(c.input, "video");
            // candidate() and the string conversion must both give the same normalised text.
            EXPECT_EQ(candidate.candidate(), c.w3c) << c.input;
            EXPECT_EQ(std::string(candidate), c.w3c) << c.input;
            EXPECT_EQ(candidate.mid(), "video");
        } else {
            EXPECT_THROW(rtc::Candidate(c.input, "video"), rtc::Error) << c.input;
        }
    }
}

TEST(Candidate, FieldsAreReadBack) {
    rtc::Candidate c("candidate:7 1 udp 1686052607 198.51.100.2 61000 typ srflx raddr 10.0.0.2 rport 61000",
                     "audio");
    EXPECT_EQ(c.foundation(), "7");
    EXPECT_EQ(c.component(), 1u);
    EXPECT_EQ(c.transportType(), rtc::Candidate::TransportType::Udp);
    EXPECT_EQ(c.priority(), 1686052607u);
    EXPECT_EQ(c.address(), "198.51.100.2");
    EXPECT_EQ(c.port(), 61000);
    EXPECT_EQ(c.type(), rtc::Candidate::Type::ServerReflexive);
    // extensions() holds everything after the type, as one string.
    EXPECT_EQ(c.extensions(), "raddr 10.0.0.2 rport 61000");

    // Built with no mid, so mid() is empty until a hint is given.
    rtc::Candidate hinted("candidate:1 1 udp 1 127.0.0.1 9 typ host");
    EXPECT_EQ(hinted.mid(), "");
    hinted.hintMid("0");
    // A second hint does not replace a mid that is already set, so the first one stays.
    hinted.hintMid("1");
    EXPECT_EQ(hinted.mid(), "0");
}

}  // namespace
