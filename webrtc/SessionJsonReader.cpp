// The session reads the browser's answer and candidates with this one function: the first
// "key":" anywhere in the body, not a parse, so it must hold for any bytes a page sends.
#include <string>

#include "webrtc/WebRtcSession.h"

std::string WebRtcSession::ExtractString(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const size_t start = json.find(needle);
    if (start == std::string::npos) return "";
    std::string value;
    for (size_t i = start + needle.size(); i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 == json.size()) {
            value += c;
            continue;
        }
        const char next = json[++i];
        switch (next) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            default: value += next; break;  // \" \\ \/ and anything else: the character itself
        }
    }
    return value;
}
