#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "json/JsonText.h"

namespace {

TEST(JsonText, EscapeKeepsRepliesValidJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\r\n\t", "\\r\\n\\t"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\b\f ", "\\u0008\\u000c "},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x80\xa8 \xf0\x9f\x8e\xae", "\xe2\x80\xa8 \xf0\x9f\x8e\xae"},
        {"\x7f/", "\x7f/"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json::Escaped(in), out);
}

constexpr const char* R = "\xef\xbf\xbd";  // U+FFFD

std::string Repeat(const char* text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// Ill-formed UTF-8 becomes U+FFFD, one for each maximal subpart (Unicode 15, section 3.9),
// so that a reply stays JSON (RFC 8259, section 8.1) whatever bytes a value carries; every
// well-formed sequence is kept byte for byte.
TEST(JsonText, IllFormedUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        // Well-formed, at the edges of each length and of the excluded ranges.
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xc2\x80 \xdf\xbf", "\xc2\x80 \xdf\xbf"},
        {"\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf", "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"},
        {"\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {"\xef\xbf\xbd\xe2\x80\xa8\xf0\x9f\x8e\xae", "\xef\xbf\xbd\xe2\x80\xa8\xf0\x9f\x8e\xae"},
        // Bytes that never start a sequence: stray continuations, C0, C1, F5..FF.
        {"\xff\xfe", Repeat(R, 2)},
        {"a\x80z\xbf", std::string("a") + R + "z" + R},
        {"\xc0\xc1\xf5\xf8\xfc\xfe\xff", Repeat(R, 7)},
        // Cut short, at the end or before another byte: one U+FFFD for what was there.
        {"\xc3", R},
        {"\xe2\x82", R},
        {"\xf0\x9f\x98", R},
        {"ok\xf4\x8f\xbf", std::string("ok") + R},
        {"\xe2\x82x\xf0\x9fy", std::string(R) + "x" + R + "y"},
        {"\xc3\xc3\xa9", std::string(R) + "\xc3\xa9"},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", std::string(R) + "\xf0\x9f\x98\x80"},
        // Overlong forms.
        {"\xc0\xaf", Repeat(R, 2)},
        {"\xc1\xbf", Repeat(R, 2)},
        {"\xe0\x80\xaf", Repeat(R, 3)},
        {"\xe0\x9f\xbf", Repeat(R, 3)},
        {"\xf0\x80\x80\xaf", Repeat(R, 4)},
        {"\xf0\x8f\xbf\xbf", Repeat(R, 4)},
        // Surrogates, alone and paired as CESU-8 would write them.
        {"\xed\xa0\x80", Repeat(R, 3)},
        {"\xed\xbf\xbf", Repeat(R, 3)},
        {"\xed\xa0\xbd\xed\xb8\x80", Repeat(R, 6)},
        // Above U+10FFFF.
        {"\xf4\x90\x80\x80", Repeat(R, 4)},
        {"\xf7\xbf\xbf\xbf", Repeat(R, 4)},
        // Unicode's own example (table 3-8).
        {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         std::string("a") + R + R + R + "b" + R + "c" + R + R + "d"},
        // Escapes right after a cut sequence.
        {"\xe2\"\xc3\n\xf0\x9f\\", std::string(R) + "\\\"" + R + "\\n" + R + "\\\\"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(testing::PrintToString(in));
        EXPECT_EQ(json::Escaped(in), out);
        std::string appended = "[";
        json::AppendString(appended, "", in);
        EXPECT_EQ(appended, "[\"" + out + "\"");
    }
}

TEST(JsonText, WellFormedReplacesWithoutEscaping) {
    EXPECT_EQ(json::WellFormed("[\"t\xff\\\n\xe2\x82\"]"), std::string("[\"t") + R + "\\\n" + R + "\"]");
    EXPECT_EQ(json::WellFormed(""), "");
    const std::string valid = "{\"title\":\"Sc\xc3\xa8ne \xf0\x9f\x8e\xae\"}";
    EXPECT_EQ(json::WellFormed(valid), valid);
}

// Every text of one and two bytes, and of three and four bytes over the bytes where the
// rules change, against Python's UTF-8 decoder, which replaces maximal subparts as well.
TEST(JsonText, ReplacementAgreesWithAnIndependentDecoder) {
    const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                   0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                texts.push_back(three);
                for (unsigned char d : edges) texts.push_back(three + static_cast<char>(d));
            }

    // One text per record, a length byte first; the decoder answers in the same form.
    std::string records;
    for (const auto& text : texts) records += static_cast<char>(text.size()) + text;
    char file[] = "/tmp/qvr-utf8-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, records.data(), records.size()), static_cast<ssize_t>(records.size()));
    close(fd);
    const std::string script =
        "import sys\n"
        "d=open(sys.argv[1],'rb').read();i=0;o=sys.stdout.buffer\n"
        "while i<len(d):\n"
        " n=d[i];t=d[i+1:i+1+n].decode('utf-8','replace').encode('utf-8');o.write(len(t).to_bytes(2,'big')+t);i+=1+n\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + file;
    std::string answers;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) answers.append(buffer, n);
    const int status = pclose(pipe);
    unlink(file);
    ASSERT_EQ(status, 0);

    size_t at = 0, differing = 0;
    for (const auto& text : texts) {
        ASSERT_LE(at + 2, answers.size());
        const size_t length =
            static_cast<unsigned char>(answers[at]) * 256u + static_cast<unsigned char>(answers[at + 1]);
        const std::string expected = answers.substr(at + 2, length);
        at += 2 + length;
        if (json::WellFormed(text) != expected && ++differing <= 5)
            ADD_FAILURE() << testing::PrintToString(text) << " gives " << testing::PrintToString(json::WellFormed(text))
                          << ", Python " << testing::PrintToString(expected);
    }
    EXPECT_EQ(differing, 0u) << "of " << texts.size();
    EXPECT_EQ(at, answers.size());
}

TEST(JsonText, AppendWritesLeadAndValue) {
    std::string out = "[";
    json::AppendInt(out, "{\"id\":", uint32_t{4294967295u});
    json::AppendInt(out, ",\"min\":", int32_t{INT32_MIN});
    json::AppendInt(out, ",\"big\":", int64_t{INT64_MAX});
    json::AppendString(out, ",\"title\":", "a\"b");
    json::AppendBool(out, ",\"on\":", true);
    json::AppendBool(out, ",\"off\":", false);
    out += "}]";
    EXPECT_EQ(out,
              "[{\"id\":4294967295,\"min\":-2147483648,\"big\":9223372036854775807,\"title\":\"a\\\"b\","
              "\"on\":true,\"off\":false}]");
}

}  // namespace
