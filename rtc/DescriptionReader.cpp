/*
 * Parses SDP text line by line into a Description, keeping the parts a single bundled transport
 * needs and storing every other section attribute as raw text. The constructor walks the lines in
 * order and tracks the current m= section. Session-wide values (ICE credentials, fingerprint,
 * setup role) are taken from their first occurrence wherever it appears. Mid, direction and other
 * attributes go to the current section, whose virtual parseAttribute claims the ones it
 * understands. After the walk the constructor rejects duplicate mids, reassigns candidates whose
 * mid names no section, and creates a session id if none was read.
 */
#include "rtc/Description.h"

#include <cctype>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

// Reading SDP (RFC 8866) into the description model: what this transport needs of an
// answer, and every other line kept as it stands.

namespace rtc {

namespace {

using std::string_view;

// Strips spaces and tabs at both ends, plus carriage returns at the end, so CRLF and LF line ends
// give the same text.
string_view Trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits "key:value" (the text after "a="); a flag attribute has an empty value.
std::pair<string_view, string_view> SplitAttribute(string_view attr) {
    // Only the first colon splits, so "candidate:1 1 udp ..." keeps everything after that colon in
    // the value.
    const size_t colon = attr.find(':');
    if (colon == string_view::npos) return {attr, {}};
    return {attr.substr(0, colon), attr.substr(colon + 1)};
}

// Accepts only unsigned decimal digits after trimming. The 12-character cap keeps the value far
// below the long long limit, so the loop cannot overflow. For example " 96" with range 0..127 sets
// out to 96, while "-1", "" or "9a" return false and leave out untouched.
bool ParseInt(string_view text, long long min, long long max, long long& out) {
    text = Trim(text);
    if (text.empty() || text.size() > 12) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) return false;
    out = value;
    return true;
}

// Splits on a single space only: "96 VP8/90000" gives "96" here and "VP8/90000" from
// AfterFirstToken. With no space, the first token is the whole text and the rest is empty.
string FirstToken(string_view s) {
    s = Trim(s);
    return string(s.substr(0, s.find(' ')));
}

string_view AfterFirstToken(string_view s) {
    s = Trim(s);
    const size_t space = s.find(' ');
    return space == string_view::npos ? string_view() : Trim(s.substr(space + 1));
}

// known reports whether key is one of the four direction flags; Unknown is returned otherwise.
Description::Direction ParseDirection(string_view key, bool& known) {
    known = true;
    if (key == "sendonly") return Description::Direction::SendOnly;
    if (key == "recvonly") return Description::Direction::RecvOnly;
    if (key == "sendrecv") return Description::Direction::SendRecv;
    if (key == "inactive") return Description::Direction::Inactive;
    known = false;
    return Description::Direction::Unknown;
}

// RFC 8122 section 5: hash function name, then upper-case hex pairs separated by colons.
Description::Fingerprint ParseFingerprint(string_view value) {
    string algorithm = FirstToken(value);
    string hex(AfterFirstToken(value));
    for (auto& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Valid hex is pairs joined by colons, so its length is 3n-1: "ab:cd" becomes "AB:CD", length
    // 5, with a colon at index 2 and hex digits elsewhere. Anything else throws, which makes the
    // whole parse fail.
    bool valid = !algorithm.empty() && hex.size() >= 2 && (hex.size() + 1) % 3 == 0;
    for (size_t i = 0; valid && i < hex.size(); ++i) {
        valid = (i % 3 == 2) ? hex[i] == ':' : std::isxdigit(static_cast<unsigned char>(hex[i])) != 0;
    }
    if (!valid) throw Error("Invalid fingerprint in SDP: \"" + string(value) + "\"");
    return {algorithm, hex};
}

// Unlike most attributes, an unknown setup value is an error rather than being kept as raw text.
Description::Role ParseRole(string_view value) {
    value = Trim(value);
    if (value == "actpass") return Description::Role::ActPass;
    if (value == "active") return Description::Role::Active;
    if (value == "passive") return Description::Role::Passive;
    throw Error("Invalid a=setup value in SDP: \"" + string(value) + "\"");
}

// A decimal number from 1 to 2^63-1, so the id is never zero.
string RandomSessionId() {
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> dist(1, 0x7FFFFFFFFFFFFFFFull);
    return std::to_string(dist(rd));
}

}  // namespace

// Returns true when the attribute is stored in structured form and false to have the caller keep
// it verbatim; rtpmap, fmtp and rtcp-fb lines with a payload type outside 0..127 are kept
// verbatim.
bool Description::Media::parseAttribute(string_view key, string_view value) {
    long long pt = 0;
    if (key == "rtpmap") {
        // rtpmap:<pt> <encoding>/<clock>[/<params>] (RFC 8866 section 6.6)
        if (!ParseInt(FirstToken(value), 0, 127, pt)) return false;
        const string codec(AfterFirstToken(value));
        // From "opus/48000/2" this yields format "opus", clock 48000 and parameters "2"; an
        // unreadable clock leaves the previous clock rate in place.
        const size_t slash = codec.find('/');
        long long clock = 0;
        // An rtpmap for a type not on the m= line still creates an entry, appended after the
        // listed ones.
        auto& map = rtpMapFor(static_cast<int>(pt));
        map.format = codec.substr(0, slash);
        if (slash != string::npos) {
            const string rest = codec.substr(slash + 1);
            const size_t second = rest.find('/');
            if (ParseInt(rest.substr(0, second), 0, 0x7FFFFFFF, clock)) map.clockRate = static_cast<int>(clock);
            if (second != string::npos) map.encParams = rest.substr(second + 1);
        }
        return true;
    }
    if (key == "fmtp" || key == "rtcp-fb") {
        if (!ParseInt(FirstToken(value), 0, 127, pt)) return false;
        // Each fmtp or rtcp-fb line is appended, so repeated lines accumulate in order.
        auto& map = rtpMapFor(static_cast<int>(pt));
        (key == "fmtp" ? map.fmtps : map.rtcpFbs).emplace_back(AfterFirstToken(value));
        return true;
    }
    if (key == "ssrc") {
        long long ssrc = 0;
        if (!ParseInt(FirstToken(value), 0, 0xFFFFFFFFll, ssrc)) return false;
        const string_view rest = AfterFirstToken(value);
        const auto [name, content] = SplitAttribute(rest);
        const auto id = static_cast<uint32_t>(ssrc);
        // "1234 cname:x" records cname x and "1234 msid:s t" records stream s and track t. Any
        // other ssrc attribute only registers the number, and its text is not kept.
        if (name == "cname")
            addSSRC(id, string(content));
        else if (name == "msid")
            addSSRC(id, nullopt, FirstToken(content), string(AfterFirstToken(content)));
        else
            addSSRC(id, nullopt);
        return true;
    }
    if (key == "msid") {
        // Stored apart from the SSRC msids; the writer uses it only when no SSRC carries an msid.
        mMsid = string(Trim(value));
        return true;
    }
    // rtcp-mux is consumed because the writer emits it for every media section; any other key
    // falls through to the raw list.
    return key == "rtcp-mux";
}

// Creates an empty entry for each numeric format in m= line order, so payload order survives even
// for types that never get an rtpmap; non-numeric tokens are skipped.
void Description::Media::parseFormats(string_view formats) {
    std::istringstream in{string(formats)};
    for (string token; in >> token;) {
        long long pt = 0;
        if (ParseInt(token, 0, 127, pt)) rtpMapFor(static_cast<int>(pt));
    }
}

// A malformed value for either key is still consumed, just not stored.
bool Description::Application::parseAttribute(string_view key, string_view value) {
    long long number = 0;
    if (key == "sctp-port") {
        if (ParseInt(value, 0, 65535, number)) mSctpPort = static_cast<uint16_t>(number);
        return true;
    }
    if (key == "max-message-size") {
        if (ParseInt(value, 0, 0x7FFFFFFFFFll, number)) mMaxMessageSize = static_cast<size_t>(number);
        return true;
    }
    return false;
}

// The writer always emits webrtc-datachannel, so the m= formats are not needed.
void Description::Application::parseFormats(string_view) {}

// Parses with an unspecified type, then sets the type from its name; an unrecognized name leaves
// Unspec.
Description::Description(const string& sdp, string typeString) : Description(sdp, Type::Unspec) {
    if (typeString == "offer") mType = Type::Offer;
    else if (typeString == "answer") mType = Type::Answer;
    else if (typeString == "pranswer") mType = Type::Pranswer;
    else if (typeString == "rollback") mType = Type::Rollback;
}

Description::Description(const string& sdp, Type type, Role role) : mType(type), mRole(role) {
    // sawSetup lets only the first a=setup set the role; current is the section that section-level
    // attributes apply to, and it is null before the first m= line.
    bool sawVersion = false;
    bool sawSetup = false;
    shared_ptr<Entry> current;
    size_t begin = 0;
    while (begin < sdp.size()) {
        size_t end = sdp.find('\n', begin);
        if (end == string::npos) end = sdp.size();
        // Lines are split on LF, Trim removes any CR, and blank lines are skipped.
        const string_view line = Trim(string_view(sdp).substr(begin, end - begin));
        begin = end + 1;
        if (line.empty()) continue;
        // Every line must be a letter followed by '='; the error message quotes at most 80
        // characters of it.
        if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0])))
            throw Error("Invalid SDP line: \"" + string(line.substr(0, 80)) + "\"");
        const char kind = line[0];
        const string_view value = line.substr(2);
        // The first non-blank line must be v=, and its value is not checked.
        if (!sawVersion) {
            if (kind != 'v') throw Error("Invalid SDP: it does not begin with a v= line");
            sawVersion = true;
            continue;
        }
        if (kind == 'o') {
            // Only an o= line before any m= line supplies the session id, taken from its second
            // field.
            if (!current) {
                std::istringstream in{string(value)};
                string user;
                in >> user >> mSessionId;
            }
        } else if (kind == 'm') {
            // m=<media> <port> <proto> <fmt ...> (RFC 8866 section 5.14)
            std::istringstream in{string(value)};
            string media, port, protocol;
            in >> media >> port >> protocol;
            long long portNumber = 0;
            // The port may carry a "/count" suffix, which is cut off before the range check; port
            // 0 marks a rejected section.
            if (media.empty() || protocol.empty() || !ParseInt(port.substr(0, port.find('/')), 0, 65535, portNumber))
                throw Error("Invalid SDP media line: \"" + string(line.substr(0, 80)) + "\"");
            string formats;
            std::getline(in, formats);
            // The provisional mid is the section's index and is replaced if an a=mid follows; for
            // the first section it equals bundleMid's empty-list value "0".
            const string mid = std::to_string(mEntries.size());
            // Non-application sections become plain Media with Unknown direction, whatever their
            // media type; if no direction attribute follows, the direction stays Unknown and none
            // is written back.
            if (media == "application")
                current = std::make_shared<Application>(mid);
            else
                current = std::make_shared<Media>(media, mid, Direction::Unknown);
            current->mProtocol = protocol;
            current->mRemoved = portNumber == 0;
            current->parseFormats(formats);
            mEntries.push_back(current);
        } else if (kind == 'a') {
            const auto [key, attrValue] = SplitAttribute(value);
            bool isDirection = false;
            const Direction dir = ParseDirection(key, isDirection);
            if (key == "ice-ufrag") {
                // Session-level and section-level values share one slot, so the first occurrence
                // anywhere wins and later sections cannot override it.
                if (!mIceUfrag) mIceUfrag = string(Trim(attrValue));
            } else if (key == "ice-pwd") {
                if (!mIcePwd) mIcePwd = string(Trim(attrValue));
            } else if (key == "ice-options") {
                if (mIceOptions.empty()) {
                    std::istringstream in{string(attrValue)};
                    for (string option; in >> option;) mIceOptions.push_back(option);
                }
            } else if (key == "fingerprint") {
                if (!mFingerprint) mFingerprint = ParseFingerprint(attrValue);
            } else if (key == "setup") {
                // Parsed before the sawSetup check, so a bad value throws even when it is not the
                // first.
                const Role parsed = ParseRole(attrValue);
                if (!sawSetup) mRole = parsed;
                sawSetup = true;
            } else if (key == "candidate") {
                // A candidate this side cannot read is of no use to it; the rest of the
                // description still is.
                try {
                    // The full attribute text including "candidate:" is passed, tagged with the
                    // current section's mid at this point, which may still be the index-based one.
                    mCandidates.emplace_back(string(value), current ? current->mMid : string());
                } catch (const Error&) {
                }
            } else if (key == "end-of-candidates") {
                mEnded = true;
            } else if (key == "group" || key == "msid-semantic") {
                // BUNDLE is implied: this transport always bundles every section.
            } else if (!current) {
                // Other session-level attributes do not concern this transport.
            } else if (key == "mid") {
                // A later a=mid replaces the index-based mid; duplicates are caught after the
                // loop.
                current->mMid = string(Trim(attrValue));
            } else if (isDirection) {
                current->mDirection = dir;
            } else if (!current->parseAttribute(key, attrValue)) {
                // The raw text after "a=" is kept with its key and colon, so the writer can
                // reproduce it.
                current->mAttributes.emplace_back(value);
            }
        }
    }
    // Empty input yields a description with no sections; non-empty text made only of blank lines
    // is rejected.
    if (!sdp.empty() && !sawVersion) throw Error("Invalid SDP: no v= line");
    // RFC 8843 section 7.2: every section of a bundle has a mid of its own.
    for (size_t i = 0; i < mEntries.size(); ++i)
        for (size_t j = i + 1; j < mEntries.size(); ++j)
            if (mEntries[i]->mMid == mEntries[j]->mMid)
                throw Error("Invalid SDP: the media id \"" + mEntries[i]->mMid + "\" is used twice");
    // Candidates seen before their section's a=mid carry the index-based mid; fix them.
    for (auto& candidate : mCandidates) {
        // A candidate keeps its mid only if some section now has that mid. For example, a
        // candidate read before a=mid:audio renamed its section still says "0", and if no section
        // is named "0" it is rebuilt with the first section's mid.
        if (!candidate.mid().empty() && hasMid(candidate.mid())) continue;
        candidate = Candidate(candidate.candidate(), bundleMid());
    }
    // Descriptions without an o= line still get a session id, so the o= line written out has a
    // value.
    if (mSessionId.empty()) mSessionId = RandomSessionId();
}

}  // namespace rtc
