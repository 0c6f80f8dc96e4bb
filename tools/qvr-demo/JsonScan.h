#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

namespace demo {

// Readers of the flat JSON that pages and the library send: the first "key": anywhere in
// the text decides, as the library's own readers do.
inline std::string JsonText(const std::string& json, const std::string& key) {
    const std::string pattern = "\"" + key + "\":";
    size_t at = json.find(pattern);
    if (at == std::string::npos) return {};
    at = json.find_first_not_of(" \t", at + pattern.size());
    if (at == std::string::npos || json[at] != '"') return {};
    const size_t end = json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

// NaN and the infinities read as absent, as the library reads them as 0: no later
// arithmetic or conversion meets them.
inline double JsonNumber(const std::string& json, const std::string& key, double fallback) {
    const std::string pattern = "\"" + key + "\":";
    const size_t at = json.find(pattern);
    if (at == std::string::npos) return fallback;
    const char* start = json.c_str() + at + pattern.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start || !std::isfinite(value) ? fallback : value;
}

}  // namespace demo
