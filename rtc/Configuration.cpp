/*
 * Parses a STUN or TURN URL into the fields of IceServer. It takes the scheme, the query, the
 * credentials, then the host and port, each step consuming its part of the remaining text. Any
 * fault throws rtc::Error with the whole URL in the message. The two other constructors set the
 * fields directly, with no checks.
 */
#include "rtc/Configuration.h"

#include <algorithm>
#include <cctype>

namespace rtc {

namespace {

string lower(string text) {
    // Characters are passed as unsigned char, so bytes above 127 never reach tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void fail(const string& url, const string& why) {
    throw Error("Invalid ICE server URL \"" + url + "\": " + why);
}

// RFC 3986 section 2.1 percent-encoding, as user names and passwords may carry it.
string percentDecode(const string& url, const string& text) {
    string out;
    // "%20" becomes a space. A '%' without two hex digits after it, as at the very end of the
    // text, throws.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            fail(url, "bad percent-encoding");
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

uint16_t parsePort(const string& url, const string& text) {
    // One to five digits, then the range check: "99999" passes the digit test but fails the range,
    // and "0" is rejected.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
            return std::isdigit(c);
        }))
        fail(url, "bad port");
    int port = std::stoi(text);
    if (port < 1 || port > 65535) fail(url, "port out of range");
    return static_cast<uint16_t>(port);
}

}  // namespace

IceServer::IceServer(const string& url) {
    auto colon = url.find(':');
    if (colon == string::npos) fail(url, "no scheme");
    // The scheme is case-insensitive. A trailing 's' marks the secure forms, making the relay TLS
    // by default and otherwise UDP.
    string scheme = lower(url.substr(0, colon));
    bool secure;
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
    } else {
        fail(url, "unknown scheme \"" + scheme + "\"");
    }
    secure = scheme.back() == 's';
    relayType = secure ? RelayType::TurnTls : RelayType::TurnUdp;

    string rest = url.substr(colon + 1);
    // An optional "//" after the scheme is dropped.
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);

    if (auto query = rest.find('?'); query != string::npos) {
        // Exactly one parameter is accepted, compared in lower case. With transport=tcp, turn
        // becomes TurnTcp and turns stays TurnTls; transport=udp is rejected for turns.
        string params = lower(rest.substr(query + 1));
        rest.erase(query);
        if (type != Type::Turn) fail(url, "parameters are only defined for TURN");
        if (params == "transport=udp") {
            if (secure) fail(url, "turns: runs over TCP");
        } else if (params == "transport=tcp") {
            if (!secure) relayType = RelayType::TurnTcp;
        } else {
            fail(url, "unknown parameter \"" + params + "\"");
        }
    }

    // The last '@' separates the host, and the first ':' splits the credentials, so a password may
    // contain ':' or '@'. An empty password is allowed, but an empty user name is not.
    if (auto at = rest.rfind('@'); at != string::npos) {
        string credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        if (type != Type::Turn) fail(url, "credentials are only defined for TURN");
        auto sep = credentials.find(':');
        if (sep == string::npos) fail(url, "credentials must be user:password");
        username = percentDecode(url, credentials.substr(0, sep));
        password = percentDecode(url, credentials.substr(sep + 1));
        if (username.empty()) fail(url, "empty user name");
    }

    string portText;
    // A bracketed IPv6 host loses its brackets, and a port can only follow as "]:port".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == string::npos) fail(url, "unterminated IPv6 address");
        hostname = rest.substr(1, close - 1);
        string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') fail(url, "junk after IPv6 address");
            portText = after.substr(1);
            if (portText.empty()) fail(url, "bad port");
        }
    } else {
        // Otherwise the first ':' starts the port, so an unbracketed "2001:db8::1" gives host
        // "2001" and fails on the port "db8::1".
        auto sep = rest.find(':');
        hostname = rest.substr(0, sep);
        if (sep != string::npos) {
            portText = rest.substr(sep + 1);
            if (portText.empty()) fail(url, "bad port");
        }
    }
    if (hostname.empty()) fail(url, "no host");
    if (std::any_of(hostname.begin(), hostname.end(), [](unsigned char c) {
            return std::isspace(c) || c == '/' || c == '@' || c == '[' || c == ']' || c == '?';
        }))
        fail(url, "bad host");
    // With no port given, "turns:example.org" gets 5349 and "stun:example.org" gets 3478.
    port = portText.empty() ? (secure ? 5349 : 3478) : parsePort(url, portText);
}

IceServer::IceServer(string hostname_, uint16_t port_)
    : hostname(std::move(hostname_)), port(port_), type(Type::Stun), relayType(RelayType::TurnUdp) {}

IceServer::IceServer(string hostname_, uint16_t port_, string username_, string password_, RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_) {}

}  // namespace rtc
