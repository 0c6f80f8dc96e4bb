#include <cstdint>
#include <cstdlib>
#include <string>

#include "webview/Text.h"

// Texts the host hands the web view plug-in (URLs, scripts, window titles): whatever
// the bytes, they are taken as well-formed UTF-8 or as none, never half.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.substr(0, bytes.find('\0'));
    const std::optional<std::string> taken = sollance::StringFromUtf8(text.c_str());
    const std::string trimmed = sollance::TrimWhitespaceAndNewlines(text);
    if (text.find(trimmed) == std::string::npos) std::abort();
    if (sollance::TrimWhitespaceAndNewlines(trimmed) != trimmed) std::abort();
    if (!taken) return 0;
    if (*taken != text) std::abort();
    // One or two UTF-16 units per code point of one to four bytes.
    const size_t units = sollance::Utf16Length(*taken);
    if (units > taken->size() || units * 4 < taken->size()) std::abort();
    return 0;
}
