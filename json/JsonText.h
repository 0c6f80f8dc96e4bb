#pragma once

#include <charconv>
#include <string>
#include <string_view>

// Writing JSON by hand: the replies of every component are flat objects and arrays built
// by appending, with each text value escaped here.
namespace json {

// Appends `text` as the inside of a JSON string. Quotes, backslashes and control characters
// are escaped (RFC 8259, section 7); every other byte, UTF-8 sequences and 0x7F included,
// is copied as it is.
inline void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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
                    out += ch;
                }
        }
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
