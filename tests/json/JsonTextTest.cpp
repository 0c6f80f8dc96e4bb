#include "json/JsonText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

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
