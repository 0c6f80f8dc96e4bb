// The core's readers of request bodies, browser messages and the host's window list: plain
// byte search, for the first "key": anywhere in the text, at any depth and inside string
// values too; nothing is parsed as JSON.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/QivaraServer.h"

namespace {

// Position just after the first "key": (or "key":" with `openQuote`), or npos.
size_t ValueStart(const std::string& json, const char* key, bool openQuote) {
    std::string needle;
    needle.reserve(std::char_traits<char>::length(key) + 4);
    needle += '"';
    needle += key;
    needle += "\":";
    if (openQuote) needle += '"';
    const size_t at = json.find(needle);
    return at == std::string::npos ? at : at + needle.size();
}

// Where a number's digits begin after "key": (blanks, tabs, further white space and one
// sign), or npos when the key is absent.
size_t NumberStart(const std::string& json, const char* key, bool& negative) {
    size_t at = ValueStart(json, key, false);
    negative = false;
    if (at == std::string::npos) return at;
    while (at < json.size() && (json[at] == ' ' || json[at] == '\t')) ++at;
    while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
    if (at < json.size() && (json[at] == '+' || json[at] == '-')) negative = json[at++] == '-';
    return at;
}

constexpr size_t kMinHeartbeat = 11;
constexpr size_t kMaxHeartbeat = 99;

}  // namespace

int QivaraServer::ExtractInt(const std::string& json, const char* key, int defaultValue) {
    bool negative = false;
    size_t at = NumberStart(json, key, negative);
    if (at == std::string::npos) return defaultValue;
    // Accumulated negatively, so that INT_MIN fits; a number beyond the range saturates.
    int64_t value = 0;
    for (; at < json.size() && json[at] >= '0' && json[at] <= '9'; ++at) {
        value = value * 10 - (json[at] - '0');
        if (value < INT64_C(-2147483649)) value = INT64_C(-2147483649);
    }
    if (!negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string QivaraServer::ExtractString(const std::string& json, const char* key) {
    const size_t at = ValueStart(json, key, true);
    if (at == std::string::npos) return {};
    const size_t end = json.find('"', at);
    if (end == std::string::npos) return {};
    return json.substr(at, end - at);
}

float QivaraServer::ExtractFloat(const std::string& json, const char* key, float defaultValue) {
    bool negative = false;
    const size_t at = NumberStart(json, key, negative);
    if (at == std::string::npos) return defaultValue;
    // from_chars takes no sign of its own and, unlike strtof, ignores the host's locale.
    const char* first = json.data() + at;
    const char* last = json.data() + json.size();
    if (first < last && (*first == '+' || *first == '-')) return 0.0f;
    double value = 0.0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond even a double: a negative exponent makes it tiny, anything else huge.
        const char* exponent = std::find_if(first, result.ptr, [](char c) { return c == 'e' || c == 'E'; });
        value = exponent + 1 < result.ptr && exponent[1] == '-' ? 0.0 : HUGE_VAL;
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    if (negative) value = -value;
    // Rounding to the nearest float reaches infinity only half a step past the largest
    // float (a nine-digit FLT_MAX lies between the two); from there on, saturate.
    constexpr double kFloatOverflow = 0x1.ffffffp127;
    if (value >= kFloatOverflow) return HUGE_VALF;
    if (value <= -kFloatOverflow) return -HUGE_VALF;
    return static_cast<float>(value);
}

bool QivaraServer::IsHeartbeat(const std::string& message) {
    if (message.size() < kMinHeartbeat || message.size() > kMaxHeartbeat) return false;
    return message.find("\"heartbeat\"") != std::string::npos && message.find("\"type\"") != std::string::npos &&
           message.find("\"heartbeat_ack\"") == std::string::npos;
}

std::vector<std::string> QivaraServer::ParseIceServerList(const std::string& body) {
    std::vector<std::string> items;
    const size_t key = body.find("\"iceServers\"");
    if (key == std::string::npos) return items;
    const size_t open = body.find('[', key);
    if (open == std::string::npos) return items;
    const size_t close = body.find(']', open);
    if (close == std::string::npos) return items;
    for (size_t at = open + 1;;) {
        const size_t first = body.find('"', at);
        if (first == std::string::npos || first >= close) break;
        const size_t last = body.find('"', first + 1);
        if (last == std::string::npos || last >= close) break;
        items.push_back(body.substr(first + 1, last - first - 1));
        at = last + 1;
    }
    return items;
}
