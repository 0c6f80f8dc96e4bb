#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

// Texts for the host go into buffers it supplies with their capacity; nothing is allocated
// for it.
namespace host_text {

// The list form: the full length through `outLength`, and the whole text, without a NUL,
// only when it fits; true only then.
inline bool CopyList(const std::string& text, char* buffer, int capacity, int* outLength) {
    const int length = text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    if (outLength != nullptr) *outLength = length;
    if (buffer == nullptr || capacity < length || static_cast<size_t>(length) != text.size()) return false;
    std::memcpy(buffer, text.data(), text.size());
    return true;
}

// The cut form: at most capacity - 1 bytes and a NUL; returns the bytes copied. The caller
// has made sure that `buffer` is not null and `capacity` is above 0.
inline int CopyCut(const std::string& text, char* buffer, int capacity) {
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace host_text
