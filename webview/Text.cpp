#include "webview/Text.h"

#include <cstring>

namespace sollance {

namespace {

bool Continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the code point at `at` and moves past it; false for a sequence that is not
// well-formed (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
bool Decode(const unsigned char* s, size_t size, size_t& at, char32_t& point) {
    const unsigned char c = s[at];
    if (c < 0x80) {
        point = c;
        at += 1;
        return true;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        point = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        point = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    if (at + length > size) return false;
    if (s[at + 1] < low || s[at + 1] > high) return false;
    for (size_t i = 1; i < length; ++i) {
        if (!Continuation(s[at + i])) return false;
        point = (point << 6) | (s[at + i] & 0x3F);
    }
    at += length;
    return true;
}

bool IsWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> StringFromUtf8(const char* text) {
    if (text == nullptr) return std::nullopt;
    const size_t size = std::strlen(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    char32_t point = 0;
    for (size_t at = 0; at < size;)
        if (!Decode(bytes, size, at, point)) return std::nullopt;
    return std::string(text, size);
}

size_t Utf16Length(const std::string& utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t units = 0;
    char32_t point = 0;
    for (size_t at = 0; at < utf8.size();) {
        if (!Decode(bytes, utf8.size(), at, point)) {
            ++at;  // not reached for checked text; count the byte as one unit
            ++units;
            continue;
        }
        units += point > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::string TrimWhitespaceAndNewlines(const std::string& utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t begin = utf8.size(), end = 0;  // the first and past the last kept byte
    char32_t point = 0;
    for (size_t at = 0; at < utf8.size();) {
        const size_t start = at;
        if (Decode(bytes, utf8.size(), at, point) && IsWhitespaceOrNewline(point)) continue;
        if (at == start) ++at;  // a byte that does not decode is kept as it is
        if (begin == utf8.size()) begin = start;
        end = at;
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string();
}

}  // namespace sollance
