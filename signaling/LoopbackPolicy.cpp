/*
 * Decides from the Origin, Host and fetch-site header values whether a browser request may reach
 * the loopback server. IsLoopbackHost splits a host into name and optional port, IsLoopbackOrigin
 * strips an http or https scheme and reuses it, and LoopbackRefusal applies both, returning a JSON
 * error body or nullptr.
 */
#include "signaling/LoopbackPolicy.h"

#include "signaling/AsciiText.h"

namespace {

// Accepts 1 to 5 ASCII digits worth at most 65535, leading zeros allowed: "00080" passes, while
// "99999", "" and "8o" fail.
bool IsPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    std::string_view name;
    std::string_view rest;
    // The name keeps its brackets so that it can equal "[::1]"; an unclosed bracket is refused.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        rest = host.substr(close + 1);
    } else {
        // "localhost:8080" splits into name "localhost" and rest ":8080"; an unbracketed "::1"
        // gives an empty name and is refused.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    // Anything after the name must be a colon and a valid port, so "localhost:" and "[::1]x" fail.
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return false;
    return name == "127.0.0.1" || name == "[::1]" || EqualsIgnoreCase(name, "localhost");
}

bool IsLoopbackOrigin(std::string_view origin) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (origin.size() > scheme.size() && EqualsIgnoreCase(origin.substr(0, scheme.size()), scheme))
            return IsLoopbackHost(origin.substr(scheme.size()));
    }
    return false;
}

const char* LoopbackRefusal(const std::string* origin, const std::string* host, const std::string* fetchSite) {
    static const char* const kOriginRefused = "{\"error\":\"origin not allowed\"}";
    // The Origin is checked before the Host, so a request failing both gets the origin refusal.
    if (origin && !IsLoopbackOrigin(*origin)) return kOriginRefused;
    if (host && !IsLoopbackHost(*host)) return "{\"error\":\"host not allowed\"}";
    // A foreign page's <img>, <script> and other no-cors GETs carry no Origin; only the
    // browser's Fetch Metadata tells them apart from the requests of tools.
    if (!origin && fetchSite && EqualsIgnoreCase(*fetchSite, "cross-site")) return kOriginRefused;
    return nullptr;
}
