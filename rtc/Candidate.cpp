/*
 * Parses the text of an ICE candidate line into its fields, checks the numeric ones, and rebuilds
 * a normalized line from them. Type and transport type are derived from the stored strings on each
 * call rather than stored. Equality compares every field, including the media id.
 */
#include "rtc/Candidate.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

namespace rtc {

namespace {

// Unsigned decimal with an upper bound; false on anything else.
bool ParseUnsigned(const string& text, uint64_t max, uint64_t& out) {
    // At most 20 characters are accepted. Checking value > max after every digit keeps value no
    // larger than max before each multiply; with max 65535, "65536" fails at its last digit. On
    // failure, out is left unchanged.
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) return false;
    }
    out = value;
    return true;
}

}  // namespace

Candidate::Candidate() = default;

Candidate::Candidate(string candidate) : Candidate(std::move(candidate), "") {}

// RFC 8839 section 5.1: foundation component transport priority address port "typ" type
// followed by optional extensions (raddr, rport, generation, ...).
Candidate::Candidate(string candidate, string mid) : mMid(std::move(mid)) {
    std::string_view text = candidate;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.substr(0, 2) == "a=") text.remove_prefix(2);
    if (text.substr(0, 10) == "candidate:") text.remove_prefix(10);

    std::vector<string> tokens;
    std::istringstream in{string(text)};
    for (string token; in >> token;) tokens.push_back(token);
    if (tokens.size() < 8 || tokens[6] != "typ") throw Error("Invalid ICE candidate: \"" + candidate + "\"");

    uint64_t component = 0, priority = 0, port = 0;
    // Component must be 1 to 256, priority must fit 32 bits, and port may be 0 to 65535.
    if (!ParseUnsigned(tokens[1], 256, component) || component == 0 ||
        !ParseUnsigned(tokens[3], 0xFFFFFFFFu, priority) || !ParseUnsigned(tokens[5], 65535, port))
        throw Error("Invalid ICE candidate: \"" + candidate + "\"");

    mFoundation = tokens[0];
    mComponent = static_cast<uint32_t>(component);
    mTransport = tokens[2];
    mPriority = static_cast<uint32_t>(priority);
    mAddress = tokens[4];
    mPort = static_cast<uint16_t>(port);
    mTypeString = tokens[7];
    // Extensions are rejoined with single spaces, so runs of whitespace in the input collapse.
    for (size_t i = 8; i < tokens.size(); ++i) {
        if (!mExtensions.empty()) mExtensions += ' ';
        mExtensions += tokens[i];
    }
}

void Candidate::hintMid(string mid) {
    // Never overwrites a mid that is already set.
    if (mMid.empty()) mMid = std::move(mid);
}

string Candidate::foundation() const { return mFoundation; }
uint32_t Candidate::component() const { return mComponent; }
uint32_t Candidate::priority() const { return mPriority; }
string Candidate::address() const { return mAddress; }
uint16_t Candidate::port() const { return mPort; }
string Candidate::extensions() const { return mExtensions; }
string Candidate::typeString() const { return mTypeString; }
string Candidate::mid() const { return mMid; }

Candidate::Type Candidate::type() const {
    if (mTypeString == "host") return Type::Host;
    if (mTypeString == "srflx") return Type::ServerReflexive;
    if (mTypeString == "prflx") return Type::PeerReflexive;
    if (mTypeString == "relay") return Type::Relayed;
    return Type::Unknown;
}

Candidate::TransportType Candidate::transportType() const {
    // Transport is compared case-insensitively. TCP also needs a "tcptype " extension, and the
    // kind is the word after it, up to the next space or the end of the string.
    auto lower = mTransport;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "udp") return TransportType::Udp;
    if (lower != "tcp") return TransportType::Unknown;
    const auto tcptype = mExtensions.find("tcptype ");
    if (tcptype == string::npos) return TransportType::Unknown;
    const auto kind = mExtensions.substr(tcptype + 8, mExtensions.find(' ', tcptype + 8) - (tcptype + 8));
    if (kind == "active") return TransportType::TcpActive;
    if (kind == "passive") return TransportType::TcpPassive;
    if (kind == "so") return TransportType::TcpSo;
    return TransportType::Unknown;
}

string Candidate::candidate() const {
    // A default-constructed candidate has an empty foundation and yields "". A parsed one never
    // does, because its tokens come from a whitespace split and cannot be empty.
    if (mFoundation.empty()) return "";
    std::ostringstream out;
    out << "candidate:" << mFoundation << ' ' << mComponent << ' ' << mTransport << ' ' << mPriority << ' '
        << mAddress << ' ' << mPort << " typ " << mTypeString;
    if (!mExtensions.empty()) out << ' ' << mExtensions;
    return out.str();
}

Candidate::operator string() const { return candidate(); }

bool Candidate::operator==(const Candidate& other) const {
    // The mid is included, so the same candidate under two media ids compares unequal.
    return mFoundation == other.mFoundation && mComponent == other.mComponent && mTransport == other.mTransport &&
           mPriority == other.mPriority && mAddress == other.mAddress && mPort == other.mPort &&
           mTypeString == other.mTypeString && mExtensions == other.mExtensions && mMid == other.mMid;
}

}  // namespace rtc
