// The readers of browser input events (data channel "input" and POST /input): any text
// reads without a crash, an absent key reads as the default, numbers are always finite,
// the text's end ends a value as any delimiter would, and a written number reads back.
//
// Input: the event text itself; its first eight bytes are also a double to round-trip
// behind the rest of the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/InputEventJson.h"

namespace {

constexpr double kAbsent = -7.25;
constexpr const char* kNumberKeys[] = {"x", "y", "button", "deltaY", "keyCode"};

void CheckType(const std::string& text) {
    const std::string type = JsonType(text);
    if (type.find('"') != std::string::npos) std::abort();
    const size_t at = text.find("\"type\":\"");
    if (at == std::string::npos) {
        if (!type.empty()) std::abort();
        return;
    }
    // Byte for byte, up to the next quote.
    const size_t begin = at + 8;
    const size_t end = text.find('"', begin);
    if (end == std::string::npos ? !type.empty() : text.compare(begin, end - begin, type) != 0) std::abort();
}

void CheckNumber(const std::string& text, const char* key) {
    const double value = JsonDouble(text, key, kAbsent);
    if (!std::isfinite(value)) std::abort();
    const bool present = text.find(std::string("\"") + key + "\":") != std::string::npos;
    if (!present && value != kAbsent) std::abort();
    // A brace cannot continue a number, nor complete a key that ends in a colon.
    const double closed = JsonDouble(text + "}", key, kAbsent);
    if (closed != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckType(text);
    for (const char* key : kNumberKeys) CheckNumber(text, key);

    if (size < sizeof(double)) return 0;
    double number;
    std::memcpy(&number, data, sizeof number);
    if (!std::isfinite(number)) return 0;
    const std::string before = text.substr(sizeof(double));
    char digits[40];
    // 17 significant digits name every double exactly.
    std::snprintf(digits, sizeof digits, "%.17g", number);
    const std::string event = before + "{\"deltaY\": \t" + digits + "}";
    if (event.find("\"deltaY\":") != before.size() + 1) return 0;
    if (JsonDouble(event, "deltaY", kAbsent) != number) std::abort();
    return 0;
}
