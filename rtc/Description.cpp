#include "rtc/Description.h"

#include <cctype>
#include <random>
#include <sstream>

namespace rtc {

namespace {

using std::string_view;

string_view Trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits "key:value" (the text after "a="); a flag attribute has an empty value.
std::pair<string_view, string_view> SplitAttribute(string_view attr) {
    const size_t colon = attr.find(':');
    if (colon == string_view::npos) return {attr, {}};
    return {attr.substr(0, colon), attr.substr(colon + 1)};
}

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

string FirstToken(string_view s) {
    s = Trim(s);
    return string(s.substr(0, s.find(' ')));
}

string_view AfterFirstToken(string_view s) {
    s = Trim(s);
    const size_t space = s.find(' ');
    return space == string_view::npos ? string_view() : Trim(s.substr(space + 1));
}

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
    bool valid = !algorithm.empty() && hex.size() >= 2 && (hex.size() + 1) % 3 == 0;
    for (size_t i = 0; valid && i < hex.size(); ++i) {
        valid = (i % 3 == 2) ? hex[i] == ':' : std::isxdigit(static_cast<unsigned char>(hex[i])) != 0;
    }
    if (!valid) throw Error("Invalid fingerprint in SDP: \"" + string(value) + "\"");
    return {algorithm, hex};
}

Description::Role ParseRole(string_view value) {
    value = Trim(value);
    if (value == "actpass") return Description::Role::ActPass;
    if (value == "active") return Description::Role::Active;
    if (value == "passive") return Description::Role::Passive;
    throw Error("Invalid a=setup value in SDP: \"" + string(value) + "\"");
}

string RoleText(Description::Role role) {
    switch (role) {
        case Description::Role::Active: return "active";
        case Description::Role::Passive: return "passive";
        default: return "actpass";
    }
}

string RandomSessionId() {
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> dist(1, 0x7FFFFFFFFFFFFFFFull);
    return std::to_string(dist(rd));
}

}  // namespace

string to_string(Description::Type type) {
    switch (type) {
        case Description::Type::Offer: return "offer";
        case Description::Type::Answer: return "answer";
        case Description::Type::Pranswer: return "pranswer";
        case Description::Type::Rollback: return "rollback";
        default: return "unspec";
    }
}

string to_string(Description::Direction direction) {
    switch (direction) {
        case Description::Direction::SendOnly: return "sendonly";
        case Description::Direction::RecvOnly: return "recvonly";
        case Description::Direction::SendRecv: return "sendrecv";
        case Description::Direction::Inactive: return "inactive";
        default: return "unknown";
    }
}

// ---- Entry ----

Description::Entry::Entry(string type, string protocol, string mid, Direction dir)
    : mType(std::move(type)), mProtocol(std::move(protocol)), mMid(std::move(mid)), mDirection(dir) {}

// ---- Media ----

Description::Media::Media(string type, string mid, Direction dir)
    : Entry(std::move(type), "UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

shared_ptr<Description::Entry> Description::Media::clone() const { return std::make_shared<Media>(*this); }

void Description::Media::addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid,
                                 optional<string> trackId) {
    for (auto& s : mSsrcs) {
        if (s.ssrc != ssrc) continue;
        if (name) s.cname = std::move(name);
        if (msid) s.msid = std::move(msid);
        if (trackId) s.trackId = std::move(trackId);
        return;
    }
    mSsrcs.push_back(Ssrc{ssrc, std::move(name), std::move(msid), std::move(trackId)});
}

std::vector<uint32_t> Description::Media::getSSRCs() const {
    std::vector<uint32_t> out;
    for (const auto& s : mSsrcs) out.push_back(s.ssrc);
    return out;
}

void Description::Media::addRtpMap(RtpMap map) {
    for (auto& existing : mRtpMaps) {
        if (existing.payloadType == map.payloadType) {
            existing = std::move(map);
            return;
        }
    }
    mRtpMaps.push_back(std::move(map));
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    for (const auto& map : mRtpMaps)
        if (map.payloadType == payloadType) return &map;
    return nullptr;
}

Description::Media::RtpMap& Description::Media::rtpMapFor(int payloadType) {
    for (auto& map : mRtpMaps)
        if (map.payloadType == payloadType) return map;
    RtpMap map;
    map.payloadType = payloadType;
    mRtpMaps.push_back(map);
    return mRtpMaps.back();
}

void Description::Media::addCodec(int payloadType, string format, int clockRate, string encParams,
                                  optional<string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(format);
    map.clockRate = clockRate;
    map.encParams = std::move(encParams);
    if (profile && !profile->empty()) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

string Description::Media::formats() const {
    string out;
    for (const auto& map : mRtpMaps) {
        if (!out.empty()) out += ' ';
        out += std::to_string(map.payloadType);
    }
    return out.empty() ? "0" : out;
}

void Description::Media::writeAttributes(std::vector<string>& lines) const {
    lines.push_back("rtcp-mux");
    for (const auto& map : mRtpMaps) {
        const string pt = std::to_string(map.payloadType);
        if (map.format.empty()) continue;  // listed on the m= line only
        string rtpmap = "rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
        if (!map.encParams.empty()) rtpmap += "/" + map.encParams;
        lines.push_back(rtpmap);
        for (const auto& fb : map.rtcpFbs) lines.push_back("rtcp-fb:" + pt + " " + fb);
        for (const auto& fmtp : map.fmtps) lines.push_back("fmtp:" + pt + " " + fmtp);
    }
    string msid = mMsid;
    for (const auto& s : mSsrcs) {
        if (s.msid) {
            msid = *s.msid + " " + s.trackId.value_or(*s.msid);
            break;
        }
    }
    if (!msid.empty()) lines.push_back("msid:" + msid);
    for (const auto& s : mSsrcs) {
        const string prefix = "ssrc:" + std::to_string(s.ssrc) + " ";
        if (s.cname) lines.push_back(prefix + "cname:" + *s.cname);
        if (s.msid) lines.push_back(prefix + "msid:" + *s.msid + " " + s.trackId.value_or(*s.msid));
    }
}

bool Description::Media::parseAttribute(string_view key, string_view value) {
    long long pt = 0;
    if (key == "rtpmap") {
        // rtpmap:<pt> <encoding>/<clock>[/<params>] (RFC 8866 section 6.6)
        if (!ParseInt(FirstToken(value), 0, 127, pt)) return false;
        const string codec(AfterFirstToken(value));
        const size_t slash = codec.find('/');
        long long clock = 0;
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
        if (name == "cname")
            addSSRC(id, string(content));
        else if (name == "msid")
            addSSRC(id, nullopt, FirstToken(content), string(AfterFirstToken(content)));
        else
            addSSRC(id, nullopt);
        return true;
    }
    if (key == "msid") {
        mMsid = string(Trim(value));
        return true;
    }
    return key == "rtcp-mux";
}

void Description::Media::parseFormats(string_view formats) {
    std::istringstream in{string(formats)};
    for (string token; in >> token;) {
        long long pt = 0;
        if (ParseInt(token, 0, 127, pt)) rtpMapFor(static_cast<int>(pt));
    }
}

// ---- Video / Audio ----

Description::Video::Video(string mid, Direction dir) : Media("video", std::move(mid), dir) {}

void Description::Video::addVideoCodec(int payloadType, string codec, optional<string> profile) {
    addCodec(payloadType, std::move(codec), 90000, "", std::move(profile));
    // Retransmission requests and picture-loss indications (RFC 4585 section 4.2).
    RtpMap map = *rtpMap(payloadType);
    map.rtcpFbs = {"nack", "nack pli"};
    addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, optional<string> profile) {
    addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addVP8Codec(int payloadType, optional<string> profile) {
    addVideoCodec(payloadType, "VP8", std::move(profile));
}

Description::Audio::Audio(string mid, Direction dir) : Media("audio", std::move(mid), dir) {}

void Description::Audio::addAudioCodec(int payloadType, string codec, optional<string> profile) {
    // RFC 7587 section 7: Opus is always declared with 48000 Hz and two channels.
    const bool opus = codec == "opus";
    addCodec(payloadType, std::move(codec), 48000, opus ? "2" : "", std::move(profile));
}

void Description::Audio::addOpusCodec(int payloadType, optional<string> profile) {
    addAudioCodec(payloadType, "opus", std::move(profile));
}

// ---- Application ----

Description::Application::Application(string mid)
    : Entry("application", "UDP/DTLS/SCTP", std::move(mid), Direction::SendRecv) {}

shared_ptr<Description::Entry> Description::Application::clone() const {
    return std::make_shared<Application>(*this);
}

string Description::Application::formats() const { return "webrtc-datachannel"; }

void Description::Application::writeAttributes(std::vector<string>& lines) const {
    if (mSctpPort) lines.push_back("sctp-port:" + std::to_string(*mSctpPort));
    if (mMaxMessageSize) lines.push_back("max-message-size:" + std::to_string(*mMaxMessageSize));
}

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

void Description::Application::parseFormats(string_view) {}

// ---- Description ----

Description::Description(const string& sdp, string typeString) : Description(sdp, Type::Unspec) {
    if (typeString == "offer") mType = Type::Offer;
    else if (typeString == "answer") mType = Type::Answer;
    else if (typeString == "pranswer") mType = Type::Pranswer;
    else if (typeString == "rollback") mType = Type::Rollback;
}

Description::Description(const string& sdp, Type type, Role role) : mType(type), mRole(role) {
    bool sawVersion = false;
    bool sawSetup = false;
    shared_ptr<Entry> current;
    size_t begin = 0;
    while (begin < sdp.size()) {
        size_t end = sdp.find('\n', begin);
        if (end == string::npos) end = sdp.size();
        const string_view line = Trim(string_view(sdp).substr(begin, end - begin));
        begin = end + 1;
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0])))
            throw Error("Invalid SDP line: \"" + string(line.substr(0, 80)) + "\"");
        const char kind = line[0];
        const string_view value = line.substr(2);
        if (!sawVersion) {
            if (kind != 'v') throw Error("Invalid SDP: it does not begin with a v= line");
            sawVersion = true;
            continue;
        }
        if (kind == 'o') {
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
            if (media.empty() || protocol.empty() || !ParseInt(port.substr(0, port.find('/')), 0, 65535, portNumber))
                throw Error("Invalid SDP media line: \"" + string(line.substr(0, 80)) + "\"");
            string formats;
            std::getline(in, formats);
            const string mid = std::to_string(mEntries.size());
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
                const Role parsed = ParseRole(attrValue);
                if (!sawSetup) mRole = parsed;
                sawSetup = true;
            } else if (key == "candidate") {
                // A candidate this side cannot read is of no use to it; the rest of the
                // description still is.
                try {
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
                current->mMid = string(Trim(attrValue));
            } else if (isDirection) {
                current->mDirection = dir;
            } else if (!current->parseAttribute(key, attrValue)) {
                current->mAttributes.emplace_back(value);
            }
        }
    }
    if (!sdp.empty() && !sawVersion) throw Error("Invalid SDP: no v= line");
    // RFC 8843 section 7.2: every section of a bundle has a mid of its own.
    for (size_t i = 0; i < mEntries.size(); ++i)
        for (size_t j = i + 1; j < mEntries.size(); ++j)
            if (mEntries[i]->mMid == mEntries[j]->mMid)
                throw Error("Invalid SDP: the media id \"" + mEntries[i]->mMid + "\" is used twice");
    // Candidates seen before their section's a=mid carry the index-based mid; fix them.
    for (auto& candidate : mCandidates) {
        if (!candidate.mid().empty() && hasMid(candidate.mid())) continue;
        candidate = Candidate(candidate.candidate(), bundleMid());
    }
    if (mSessionId.empty()) mSessionId = RandomSessionId();
}

Description::Description(const Description& other)
    : mType(other.mType),
      mRole(other.mRole),
      mSessionId(other.mSessionId),
      mIceUfrag(other.mIceUfrag),
      mIcePwd(other.mIcePwd),
      mIceOptions(other.mIceOptions),
      mFingerprint(other.mFingerprint),
      mCandidates(other.mCandidates),
      mEnded(other.mEnded) {
    for (const auto& entry : other.mEntries) mEntries.push_back(entry->clone());
}

Description& Description::operator=(const Description& other) {
    if (this != &other) {
        Description copy(other);
        *this = std::move(copy);
    }
    return *this;
}

string Description::typeString() const { return to_string(mType); }

void Description::hintType(Type type) {
    if (mType == Type::Unspec) mType = type;
}

void Description::setIceAttributes(string ufrag, string pwd) {
    mIceUfrag = std::move(ufrag);
    mIcePwd = std::move(pwd);
}

void Description::addCandidate(Candidate candidate) {
    candidate.hintMid(bundleMid());
    mCandidates.push_back(std::move(candidate));
}

int Description::addMedia(Video media) {
    mEntries.push_back(std::make_shared<Video>(std::move(media)));
    return mediaCount() - 1;
}

int Description::addMedia(Audio media) {
    mEntries.push_back(std::make_shared<Audio>(std::move(media)));
    return mediaCount() - 1;
}

int Description::addMedia(Application app) {
    mEntries.push_back(std::make_shared<Application>(std::move(app)));
    return mediaCount() - 1;
}

std::variant<Description::Media*, Description::Application*> Description::media(int index) {
    if (index < 0 || index >= mediaCount()) throw Error("Media index out of range");
    Entry* entry = mEntries[static_cast<size_t>(index)].get();
    if (auto* app = dynamic_cast<Application*>(entry)) return app;
    return static_cast<Media*>(entry);
}

std::variant<const Description::Media*, const Description::Application*> Description::media(int index) const {
    if (index < 0 || index >= mediaCount()) throw Error("Media index out of range");
    const Entry* entry = mEntries[static_cast<size_t>(index)].get();
    if (auto* app = dynamic_cast<const Application*>(entry)) return app;
    return static_cast<const Media*>(entry);
}

const Description::Application* Description::application() const {
    for (const auto& entry : mEntries)
        if (auto* app = dynamic_cast<const Application*>(entry.get())) return app;
    return nullptr;
}

bool Description::hasMid(string_view mid) const {
    for (const auto& entry : mEntries)
        if (entry->mMid == mid) return true;
    return false;
}

string Description::bundleMid() const { return mEntries.empty() ? "0" : mEntries.front()->mMid; }

string Description::generateSdp(string_view eol) const {
    std::ostringstream out;
    auto line = [&](const string& text) { out << text << eol; };
    line("v=0");
    line("o=- " + mSessionId + " 0 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    string bundle;
    for (const auto& entry : mEntries)
        if (!entry->mRemoved) bundle += " " + entry->mMid;
    if (!bundle.empty()) line("a=group:BUNDLE" + bundle);
    line("a=msid-semantic:WMS *");

    const string firstMid = bundleMid();
    for (const auto& entry : mEntries) {
        line("m=" + entry->mType + " " + (entry->mRemoved ? "0" : "9") + " " + entry->mProtocol + " " +
             entry->formats());
        line("c=IN IP4 0.0.0.0");
        line("a=mid:" + entry->mMid);
        if (entry->mDirection != Direction::Unknown && entry->mType != "application")
            line("a=" + to_string(entry->mDirection));
        if (mIceUfrag) line("a=ice-ufrag:" + *mIceUfrag);
        if (mIcePwd) line("a=ice-pwd:" + *mIcePwd);
        if (!mIceOptions.empty()) {
            string options;
            for (const auto& option : mIceOptions) options += (options.empty() ? "" : " ") + option;
            line("a=ice-options:" + options);
        }
        if (mFingerprint) line("a=fingerprint:" + mFingerprint->algorithm + " " + mFingerprint->value);
        line("a=setup:" + RoleText(mRole));
        std::vector<string> attributes;
        entry->writeAttributes(attributes);
        for (const auto& attr : attributes) line("a=" + attr);
        for (const auto& attr : entry->mAttributes) line("a=" + attr);
        for (const auto& candidate : mCandidates) {
            const string mid = candidate.mid().empty() ? firstMid : candidate.mid();
            if (mid == entry->mMid) line("a=" + candidate.candidate());
        }
        if (mEnded) line("a=end-of-candidates");
    }
    return out.str();
}

}  // namespace rtc
