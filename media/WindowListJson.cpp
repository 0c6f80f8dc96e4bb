#include <charconv>
#include <string>

#include "media/NativeWindowInfo.h"

namespace {

// The inside of a JSON string value; control characters are escaped (RFC 8259, section 7)
// and every other byte, UTF-8 sequences and 0x7F included, is copied as it is.
std::string EscapeJsonStr(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

template <typename Int>
void AppendNumber(std::string& out, const char* key, Int value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out += key;
    out.append(digits, end);
}

void AppendString(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += '"';
    out += EscapeJsonStr(value);
    out += '"';
}

}  // namespace

std::string NativeWindowInfoListToJson(const std::vector<NativeWindowInfo>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const NativeWindowInfo& w = list[i];
        if (i > 0) out += ',';
        AppendNumber(out, "{\"id\":", w.id);
        AppendNumber(out, ",\"pid\":", w.pid);
        AppendString(out, ",\"owner\":", w.owner);
        AppendString(out, ",\"title\":", w.title);
        AppendNumber(out, ",\"x\":", w.x);
        AppendNumber(out, ",\"y\":", w.y);
        AppendNumber(out, ",\"w\":", w.w);
        AppendNumber(out, ",\"h\":", w.h);
        AppendNumber(out, ",\"layer\":", w.layer);
        out += w.onScreen ? ",\"onScreen\":true" : ",\"onScreen\":false";
        if (!w.viewType.empty()) AppendString(out, ",\"viewType\":", w.viewType);
        if (!w.typeName.empty()) AppendString(out, ",\"typeName\":", w.typeName);
        if (w.docked) out += ",\"docked\":true";
        if (w.sw > 0 && w.sh > 0) {
            AppendNumber(out, ",\"sx\":", w.sx);
            AppendNumber(out, ",\"sy\":", w.sy);
            AppendNumber(out, ",\"sw\":", w.sw);
            AppendNumber(out, ",\"sh\":", w.sh);
        }
        out += '}';
    }
    out += ']';
    return out;
}
