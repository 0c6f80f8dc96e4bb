// The session's reader of the browser's answer and candidates (POST /signaling/answer and
// /signaling/ice): any body reads without a crash, an absent key reads as empty, and a
// value written by the JSON writer reads back as it was (with U+FFFD for bytes that are not
// UTF-8).
//
// Input: the body itself; split at NUL bytes it also gives a text before the object, a
// key and a value for the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/JsonText.h"
#include "webrtc/WebRtcSession.h"

namespace {

std::string Needle(const std::string& key) { return "\"" + key + "\":\""; }

void CheckAnyBody(const std::string& body, const std::string& key) {
    const std::string value = WebRtcSession::ExtractString(body, key);
    const size_t at = body.find(Needle(key));
    if (at == std::string::npos) {
        if (!value.empty()) std::abort();
        return;
    }
    // Every escape shrinks, so the value never outgrows the text after the key.
    if (value.size() > body.size() - at - Needle(key).size()) std::abort();
}

// The writer escapes other control characters as \u00XX, which this reader keeps as the
// letter u and its digits.
bool ReadsBackEscaped(const std::string& value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"sdp", "candidate", "sdpMid"}) CheckAnyBody(input, key);

    const size_t first = input.find('\0');
    if (first == std::string::npos) return 0;
    const size_t second = input.find('\0', first + 1);
    if (second == std::string::npos) return 0;
    const std::string before = input.substr(0, first);
    const std::string key = input.substr(first + 1, second - first - 1);
    const std::string value = input.substr(second + 1);
    if (!ReadsBackEscaped(value)) return 0;

    std::string body = before + "{";
    json::AppendString(body, "\"" + key + "\":", value);
    body += "}";
    CheckAnyBody(body, key);
    // Only when no earlier bytes already form the key does the written value come first.
    if (body.find(Needle(key)) != before.size() + 1) return 0;
    if (WebRtcSession::ExtractString(body, key) != json::WellFormed(value)) std::abort();
    return 0;
}
