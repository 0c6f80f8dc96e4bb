#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Texts the host hands over, as the framework's strings would take them.
namespace sollance {

// The text of a NUL-terminated UTF-8 argument; nothing for null or for bytes that are
// not well-formed UTF-8 (as a string made from them would be nil).
std::optional<std::string> StringFromUtf8(const char* text);

// The length in UTF-16 code units of well-formed UTF-8.
size_t Utf16Length(const std::string& utf8);

// Without the white space and line ends (Unicode's, not only ASCII's) at both ends.
std::string TrimWhitespaceAndNewlines(const std::string& utf8);

}  // namespace sollance
