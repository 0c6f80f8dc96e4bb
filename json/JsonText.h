#pragma once

#include <charconv>
#include <string>
#include <string_view>

// Writing JSON by hand: the replies of every component are flat objects and arrays built
// by appending, with each text value escaped here.
namespace json {

// The well-formed UTF-8 sequence that starts at `at` (Unicode 15, table 3-7): its length;
// or, when ill-formed, the negated length of its maximal subpart, the bytes that one U+FFFD
// stands for (Unicode 15, section 3.9).
inline int Utf8SequenceAt(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return -1;  // a continuation byte, C0, C1 or F5..FF: never in a sequence's first place
    }
    for (int k = 1; k < length; ++k) {
        if (at + k >= text.size()) return -k;
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < low || next > high) return -k;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Appends the sequence at `at`, or U+FFFD for its maximal subpart; returns the bytes taken.
inline size_t AppendSequenceAt(std::string& out, std::string_view text, size_t at) {
    const int n = Utf8SequenceAt(text, at);
    if (n < 0) {
        out += kReplacementCharacter;
        return static_cast<size_t>(-n);
    }
    out.append(text.data() + at, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

// Appends `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, the rest as it is.
inline void AppendWellFormed(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) i += AppendSequenceAt(out, text, i);
}

inline std::string WellFormed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendWellFormed(out, text);
    return out;
}

// Appends `text` as the inside of a JSON string, which must be UTF-8 (RFC 8259, section 8.1).
// Quotes, backslashes and control characters are escaped (section 7); each ill-formed UTF-8
// sequence becomes U+FFFD; every other byte, 0x7F included, is copied as it is.
inline void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i += AppendSequenceAt(out, text, i);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

inline std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    AppendEscaped(out, text);
    return out;
}

// The Append functions take `lead`, the text that goes before the value: the separator,
// the quoted key and the colon, as in ",\"pid\":".
inline void AppendString(std::string& out, std::string_view lead, std::string_view value) {
    out += lead;
    out += '"';
    AppendEscaped(out, value);
    out += '"';
}

template <typename Int>
void AppendInt(std::string& out, std::string_view lead, Int value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out += lead;
    out.append(digits, static_cast<size_t>(end - digits));
}

inline void AppendBool(std::string& out, std::string_view lead, bool value) {
    out += lead;
    out += value ? "true" : "false";
}

}  // namespace json
