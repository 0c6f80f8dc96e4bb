#pragma once

#include <cstring>
#include <random>
#include <string>

#include "rtc/Common.h"

// Message payloads for transport tests.
namespace testbytes {

inline rtc::binary Bytes(const std::string& text) {
    rtc::binary out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// `size` bytes that differ from seed to seed, so a message mixed up with another shows.
inline rtc::binary Pattern(size_t size, unsigned seed) {
    rtc::binary out(size);
    std::mt19937 rng(seed);
    for (auto& b : out) b = std::byte(rng() & 0xff);
    return out;
}

}  // namespace testbytes
