#include "signaling/LoopbackPolicy.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "tests/signaling/LoopbackGrammar.h"

namespace {

// One table row: the text given to the function and whether it must be accepted.
struct Case {
    const char* text;
    bool allowed;
};

TEST(LoopbackPolicy, Origins) {
    const Case cases[] = {
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080", true},
        {"https://127.0.0.1:443", true},
        {"http://localhost:3000", true},
        {"HTTP://LocalHost:3000", true},
        {"http://[::1]:9000", true},
        {"http://[::1]", true},
        {"null", false},
        {"", false},
        {"http://", false},
        {"file://", false},
        {"ws://127.0.0.1:80", false},
        {"http://evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost.evil.example:80", false},
        {"http://127.0.0.2:80", false},
        {"http://127.0.0.1:80/", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:99999", false},
        {"http://127.0.0.1:8o", false},
        {"http://[::1", false},
        {"http://[::2]:80", false},
        {"http://user@127.0.0.1", false},
        {"https://127.0.0.1:443 http://evil.example", false},
    };
    // The text is streamed into each failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(IsLoopbackOrigin(c.text), c.allowed) << c.text;
}

TEST(LoopbackPolicy, Hosts) {
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:1", true},
        {"localhost", true},
        {"LOCALHOST:65535", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"127.0.0.1.nip.example", false},
        {"localhost:", false},
        {"localhost:65536", false},
        {"localhost:80:80", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"::1", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.text), c.allowed) << c.text;
}

// A rejected mutation is never checked, because most mutations are rightly refused. Only
// acceptances are compared with the grammar, so this test finds texts that are accepted too
// freely, not texts that are refused by mistake.
TEST(LoopbackPolicy, MutatedTextsAreAcceptedOnlyWhenTheyReadAsLoopback) {
    using namespace std::string_literals;
    // A fixed seed gives the same 200000 mutations on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Accepted texts, mutated a few bytes at a time with pieces of them and with bytes that
    // must never pass: NUL, 0xFF, other letters and digits.
    const std::string seeds[] = {"http://127.0.0.1:8080", "https://localhost", "http://[::1]:9", "127.0.0.1:1",
                                 "LOCALHOST:65535", "[::1]"};
    // The whole literal takes the s suffix, so the resulting std::string keeps the embedded NUL
    // that a plain C string would end at. The break after \xff keeps the 9 from being read as part
    // of the hex escape.
    const std::string alphabet = "htps:/[]1270.lcaoh:\0\xff" "9xLT"s;
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string s = seeds[rng() % std::size(seeds)];
        for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
            // The position can equal the size, so an insert may append at the end. The erase and
            // replace branches skip that position because it has no byte.
            const size_t at = rng() % (s.size() + 1);
            const char ch = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: s.insert(at, 1, ch); break;
                case 1: if (at < s.size()) s.erase(at, 1); break;
                default: if (at < s.size()) s[at] = ch;
            }
        }
        // One text is tried as both an origin and a host, so a single mutation can count twice
        // towards the total.
        if (IsLoopbackOrigin(s)) {
            ++accepted;
            EXPECT_TRUE(loopbacktest::ReadsAsLoopbackOrigin(s)) << s;
        }
        if (IsLoopbackHost(s)) {
            ++accepted;
            EXPECT_TRUE(loopbacktest::ReadsAsLoopbackHost(s)) << s;
        }
    }
    // This guards against mutations that almost never yield an accepted text, which would leave
    // both grammar checks above untested.
    EXPECT_GT(accepted, 1000) << "the mutations should keep reaching accepted texts";
}

}  // namespace
