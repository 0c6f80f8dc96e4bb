// The JSON text writer: any bytes written as a string value give a valid JSON string of
// well-formed UTF-8 (RFC 8259, sections 7 and 8.1), which reads back as the input with
// each ill-formed sequence replaced by U+FFFD, and as the input itself when that was
// well-formed UTF-8.
//
// Input: the value's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/JsonText.h"

namespace {

// Decodes one UTF-8 sequence from its bits, with no table shared with the writer: the code
// point and its length, or length 0 when the bytes are not the shortest form of a scalar
// value.
struct Decoded {
    uint32_t point = 0;
    size_t length = 0;
};

Decoded DecodeAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); };
    const uint32_t lead = byte(at);
    size_t length;
    uint32_t point;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return {};
        point = point << 6 | (byte(at + k) & 0x3F);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
    return {point, length};
}

bool WellFormedUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i);
        if (d.length == 0) return false;
        i += d.length;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the inside of a JSON string strictly, as a parser would (RFC 8259, section 7);
// false when it is not one. Of \u escapes it takes those below 0x80, the only ones the
// writer makes.
bool ReadJsonString(const std::string& inside, std::string& value) {
    value.clear();
    for (size_t i = 0; i < inside.size(); ++i) {
        const auto c = static_cast<unsigned char>(inside[i]);
        if (c == '"' || c < 0x20) return false;
        if (c != '\\') {
            value += inside[i];
            continue;
        }
        if (++i == inside.size()) return false;
        static const std::string kLetters = "\"\\/bfnrt";
        static const std::string kMeant = "\"\\/\b\f\n\r\t";
        if (const size_t which = kLetters.find(inside[i]); which != std::string::npos) {
            value += kMeant[which];
            continue;
        }
        if (inside[i] != 'u' || i + 4 >= inside.size()) return false;
        int unit = 0;
        for (int k = 1; k <= 4; ++k) {
            const int digit = HexDigit(inside[i + k]);
            if (digit < 0) return false;
            unit = unit << 4 | digit;
        }
        if (unit >= 0x80) return false;
        value += static_cast<char>(unit);
        i += 4;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string written = "{";
    json::AppendString(written, "\"key\":", input);
    written += "}";
    const std::string head = "{\"key\":\"";
    if (written.compare(0, head.size(), head) != 0 || written.size() < head.size() + 2 ||
        written.compare(written.size() - 2, 2, "\"}") != 0)
        std::abort();
    if (!WellFormedUtf8(written)) std::abort();
    std::string value;
    if (!ReadJsonString(written.substr(head.size(), written.size() - head.size() - 2), value)) std::abort();

    const std::string replaced = json::WellFormed(input);
    if (!WellFormedUtf8(replaced) || value != replaced) std::abort();
    if (WellFormedUtf8(input) != (replaced == input)) std::abort();
    if (json::WellFormed(replaced) != replaced) std::abort();
    return 0;
}
