/*
 * Builds and queries the in-memory session description: SDP names for its enums, the m= section
 * classes, and the Description object that holds session-wide ICE, DTLS and candidate data beside
 * a list of shared section entries. Media sections keep RTP payload maps keyed by payload type and
 * SSRC records keyed by SSRC number. Adding a key that already exists merges into or replaces the
 * stored entry rather than appending a second one. Copying a Description clones each section
 * through its virtual clone, so copies never share entries. Parsing and SDP output use these same
 * fields.
 */
#include "rtc/Description.h"

#include <string_view>

namespace rtc {

using std::string_view;

// Maps each named type to its SDP text; Unspec, and any value outside the enum, gives "unspec".
string to_string(Description::Type type) {
    switch (type) {
        case Description::Type::Offer: return "offer";
        case Description::Type::Answer: return "answer";
        case Description::Type::Pranswer: return "pranswer";
        case Description::Type::Rollback: return "rollback";
        default: return "unspec";
    }
}

// Gives the attribute name that follows "a=" in output; Unknown yields "unknown", which the writer
// never emits because it skips sections whose direction is Unknown.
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

// Copies this section as a Media, including its payload maps, SSRC records and raw attributes.
shared_ptr<Description::Entry> Description::Media::clone() const { return std::make_shared<Media>(*this); }

// Merges by SSRC number: an existing record takes only the fields passed as set, so addSSRC(5,
// "a") then addSSRC(5, nullopt, "s") leaves cname "a" and msid "s". A new SSRC is appended, which
// keeps first-seen order for output.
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

// Returns the SSRC numbers in record order; there are no duplicates because addSSRC merges them.
std::vector<uint32_t> Description::Media::getSSRCs() const {
    std::vector<uint32_t> out;
    for (const auto& s : mSsrcs) out.push_back(s.ssrc);
    return out;
}

// For an existing payload type the whole entry is replaced, which drops its previous rtcp-fb and
// fmtp lists; a new type is appended at the end, which fixes its place on the m= line.
void Description::Media::addRtpMap(RtpMap map) {
    for (auto& existing : mRtpMaps) {
        if (existing.payloadType == map.payloadType) {
            existing = std::move(map);
            return;
        }
    }
    mRtpMaps.push_back(std::move(map));
}

// Linear search; the pointer is null for an unknown type and becomes dangling once mRtpMaps grows
// and reallocates.
const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    for (const auto& map : mRtpMaps)
        if (map.payloadType == payloadType) return &map;
    return nullptr;
}

// Finds or creates the entry for a payload type; a created one has an empty format, so it is
// listed on the m= line but gets no rtpmap until filled in. Appending may reallocate, so
// references obtained earlier must not be kept across calls.
Description::Media::RtpMap& Description::Media::rtpMapFor(int payloadType) {
    for (auto& map : mRtpMaps)
        if (map.payloadType == payloadType) return map;
    RtpMap map;
    map.payloadType = payloadType;
    mRtpMaps.push_back(map);
    return mRtpMaps.back();
}

// Builds a fresh entry, so calling it again for the same payload type discards the feedback and
// fmtp lines added before.
void Description::Media::addCodec(int payloadType, string format, int clockRate, string encParams,
                                  optional<string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(format);
    map.clockRate = clockRate;
    map.encParams = std::move(encParams);
    // An absent or empty profile adds no fmtp line.
    if (profile && !profile->empty()) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

// ---- Video / Audio ----

Description::Video::Video(string mid, Direction dir) : Media("video", std::move(mid), dir) {}

// Video payloads use the 90000 Hz RTP clock.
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

// Every codec added here gets a 48000 Hz clock; only "opus" also gets the channel parameter "2",
// so its rtpmap reads "opus/48000/2".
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

// ---- Description ----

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
    // Sections are cloned one by one, so the copy owns entries separate from those of other.
    for (const auto& entry : other.mEntries) mEntries.push_back(entry->clone());
}

// The deep copy is built before anything is moved into this object, so if cloning throws, this
// object is left as it was; the self check avoids a needless copy.
Description& Description::operator=(const Description& other) {
    if (this != &other) {
        Description copy(other);
        *this = std::move(copy);
    }
    return *this;
}

string Description::typeString() const { return to_string(mType); }

// Sets the type only while it is still Unspec, so a type given at construction is never
// overridden.
void Description::hintType(Type type) {
    if (mType == Type::Unspec) mType = type;
}

void Description::setIceAttributes(string ufrag, string pwd) {
    mIceUfrag = std::move(ufrag);
    mIcePwd = std::move(pwd);
}

// The candidate is given the first section's mid as a hint, because that is the mid a bundled
// transport is tagged with.
void Description::addCandidate(Candidate candidate) {
    candidate.hintMid(bundleMid());
    mCandidates.push_back(std::move(candidate));
}

// Returns the new section's index, which can be passed to media().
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

// Sections that are not Application are returned as Media; the index is checked against the signed
// count before the cast to size_t.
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

// Returns the first application section, or null when there is none.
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

// With no sections this gives "0", the mid the parser assigns to a first section that lacks a=mid.
string Description::bundleMid() const { return mEntries.empty() ? "0" : mEntries.front()->mMid; }

}  // namespace rtc
