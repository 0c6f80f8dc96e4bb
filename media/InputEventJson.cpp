#include "media/InputEventJson.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

std::string JsonType(const std::string& json) {
    static const char kKey[] = "\"type\":\"";
    const size_t at = json.find(kKey);
    if (at == std::string::npos) return {};
    const size_t begin = at + sizeof(kKey) - 1;
    const size_t end = json.find('"', begin);
    if (end == std::string::npos) return {};
    return json.substr(begin, end - begin);
}

double JsonDouble(const std::string& json, const char* key, double defaultValue) {
    std::string needle = "\"";
    needle += key;
    needle += "\":";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return defaultValue;
    // c_str(): the terminator ends the number where the text ends.
    const char* p = json.c_str() + at + needle.size();
    while (*p == ' ' || *p == '\t') ++p;
    const double value = std::atof(p);
    // NaN and infinities come from the network as easily as numbers: they read as 0, so
    // every later conversion to an integer stays defined.
    return std::isfinite(value) ? value : 0.0;
}
