// The core's readers of request bodies (POST /stream/start, /codec and the offscreen
// routes): any body reads without a crash, an absent key reads as the default, a string is
// taken verbatim up to the next quote, integers saturate, and values written by the JSON
// writer read back (with U+FFFD for bytes that are not UTF-8).
//
// Input: the body itself; its first eight bytes are also a number to round-trip behind
// the rest, and after a NUL byte the rest is a string value to round-trip.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/QivaraServer.h"
#include "json/JsonText.h"

namespace {

constexpr int kAbsentInt = -77;
constexpr float kAbsentFloat = -7.25f;
constexpr const char* kKeys[] = {"windowId", "fps", "width", "height", "dpr", "codec", "windowType"};

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

void CheckAnyBody(const std::string& body, const char* key) {
    const std::string quoted = std::string("\"") + key + "\":";
    if (!Has(body, quoted)) {
        if (QivaraServer::ExtractInt(body, key, kAbsentInt) != kAbsentInt) std::abort();
        if (QivaraServer::ExtractFloat(body, key, kAbsentFloat) != kAbsentFloat) std::abort();
    }
    const std::string value = QivaraServer::ExtractString(body, key);
    const size_t at = body.find(quoted + "\"");
    if (at == std::string::npos) {
        if (!value.empty()) std::abort();
        return;
    }
    // Verbatim: the bytes after the opening quote, and a quote right after them.
    const size_t begin = at + quoted.size() + 1;
    if (body.compare(begin, value.size(), value) != 0) std::abort();
    if (!value.empty() || Has(body.substr(begin), "\"")) {
        if (begin + value.size() >= body.size() || body[begin + value.size()] != '"') std::abort();
    }
}

void CheckNumbersReadBack(const std::string& before, int64_t wide, float real) {
    std::string body = before + "{";
    json::AppendInt(body, "\"fps\":", wide);
    body += "}";
    if (body.find("\"fps\":") == before.size() + 1) {
        const int64_t saturated = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide;
        if (QivaraServer::ExtractInt(body, "fps", kAbsentInt) != saturated) std::abort();
    }
    if (!std::isfinite(real)) return;
    // Nine significant digits name every float; the reader goes through a double.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.9g", static_cast<double>(real));
    body = before + "{\"dpr\": " + digits + "}";
    if (body.find("\"dpr\":") != before.size() + 1) return;
    if (QivaraServer::ExtractFloat(body, "dpr", kAbsentFloat) != real) std::abort();
}

// The writer escapes these; the core's reader takes its bytes as they stand.
bool Plain(const std::string& value) {
    for (const char ch : value)
        if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const char* key : kKeys) CheckAnyBody(body, key);

    if (size >= sizeof(int64_t)) {
        int64_t wide;
        float real;
        std::memcpy(&wide, data, sizeof wide);
        std::memcpy(&real, data, sizeof real);
        CheckNumbersReadBack(body.substr(sizeof wide), wide, real);
    }

    const size_t split = body.find('\0');
    if (split == std::string::npos) return 0;
    const std::string before = body.substr(0, split);
    const std::string value = body.substr(split + 1);
    if (!Plain(value)) return 0;
    std::string written = before + "{";
    json::AppendString(written, "\"windowType\":", value);
    written += "}";
    CheckAnyBody(written, "windowType");
    if (written.find("\"windowType\":\"") != before.size() + 1) return 0;
    if (QivaraServer::ExtractString(written, "windowType") != json::WellFormed(value)) std::abort();
    return 0;
}
