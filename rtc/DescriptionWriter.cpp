/*
 * Turns a Description back into SDP text: a fixed session header followed by one block per
 * section. Each block repeats the session-wide ICE credentials, fingerprint and setup role. Then
 * come the lines produced by the section's own writeAttributes, then its raw kept attributes, then
 * the candidates that belong to its mid.
 */
#include "rtc/Description.h"

#include <sstream>
#include <string_view>

// Writing the description model as SDP (RFC 8866).

namespace rtc {

namespace {

using std::string_view;

// ActPass, and any other value, is written as "actpass".
string RoleText(Description::Role role) {
    switch (role) {
        case Description::Role::Active: return "active";
        case Description::Role::Passive: return "passive";
        default: return "actpass";
    }
}

}  // namespace

// Payload types in entry order; with no entries the m= line still gets the format "0", so its
// format list is never empty.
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
        // Entries created only from the m= line have no format and get no rtpmap, rtcp-fb or fmtp
        // lines.
        if (map.format.empty()) continue;  // listed on the m= line only
        string rtpmap = "rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
        if (!map.encParams.empty()) rtpmap += "/" + map.encParams;
        lines.push_back(rtpmap);
        for (const auto& fb : map.rtcpFbs) lines.push_back("rtcp-fb:" + pt + " " + fb);
        for (const auto& fmtp : map.fmtps) lines.push_back("fmtp:" + pt + " " + fmtp);
    }
    // The first SSRC with an msid overrides the section-level value. A missing track id repeats
    // the stream id, so msid "s" alone gives "msid:s s".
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

string Description::Application::formats() const { return "webrtc-datachannel"; }

void Description::Application::writeAttributes(std::vector<string>& lines) const {
    if (mSctpPort) lines.push_back("sctp-port:" + std::to_string(*mSctpPort));
    if (mMaxMessageSize) lines.push_back("max-message-size:" + std::to_string(*mMaxMessageSize));
}

string Description::generateSdp(string_view eol) const {
    std::ostringstream out;
    auto line = [&](const string& text) { out << text << eol; };
    line("v=0");
    line("o=- " + mSessionId + " 0 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    // Removed sections are left out of the BUNDLE group; when none are left, no group line is
    // written.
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
        // Application sections and sections with Unknown direction get no direction line.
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
        // A candidate with no mid is written under the first section.
        for (const auto& candidate : mCandidates) {
            const string mid = candidate.mid().empty() ? firstMid : candidate.mid();
            if (mid == entry->mMid) line("a=" + candidate.candidate());
        }
        // Once set, the end-of-candidates marker is repeated in every section.
        if (mEnded) line("a=end-of-candidates");
    }
    return out.str();
}

}  // namespace rtc
