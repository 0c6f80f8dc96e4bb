#pragma once

#include <regex>
#include <string>
#include <string_view>

// The loopback rule written a second way, as the grammar of what it may accept: anything the
// server lets through must read as one of these, whatever bytes it is made of.
namespace loopbacktest {

inline bool PortInRange(const std::smatch& match, size_t group) {
    return !match[group].matched || std::stoul(match[group].str()) <= 65535;
}

inline bool ReadsAsLoopbackHost(std::string_view text) {
    static const std::regex host(R"((127\.0\.0\.1|[Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt]|\[::1\])(?::([0-9]{1,5}))?)");
    const std::string s(text);
    std::smatch match;
    return std::regex_match(s, match, host) && PortInRange(match, 2);
}

inline bool ReadsAsLoopbackOrigin(std::string_view text) {
    static const std::regex origin(R"([Hh][Tt][Tt][Pp][Ss]?://(.*))");
    const std::string s(text);
    std::smatch match;
    return std::regex_match(s, match, origin) && ReadsAsLoopbackHost(match[1].str());
}

}  // namespace loopbacktest
