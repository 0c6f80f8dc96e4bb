#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "rtc/Candidate.h"
#include "rtc/Common.h"

namespace rtc {

// An SDP session description (RFC 8866) as WebRTC uses it (RFC 8829): one bundled
// transport, ICE credentials, a DTLS fingerprint and role, media and application sections.
class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Role { ActPass, Passive, Active };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

    // A certificate fingerprint: algorithm in lower case ("sha-256"), value in upper-case
    // hex pairs separated by colons.
    struct Fingerprint {
        string algorithm;
        string value;
    };

    // One m= section.
    class Entry {
    public:
        virtual ~Entry() = default;

        string type() const { return mType; }            // "video", "audio", "application"
        string protocol() const { return mProtocol; }    // "UDP/TLS/RTP/SAVPF", ...
        string mid() const { return mMid; }
        Direction direction() const { return mDirection; }
        void setDirection(Direction dir) { mDirection = dir; }
        // A section that the answer rejected (port 0).
        bool isRemoved() const { return mRemoved; }
        void markRemoved() { mRemoved = true; }

        // Attributes this model does not interpret, without "a=", in order.
        const std::vector<string>& attributes() const { return mAttributes; }
        void addAttribute(string attr) { mAttributes.push_back(std::move(attr)); }

    protected:
        Entry(string type, string protocol, string mid, Direction dir);
        friend class Description;

        virtual shared_ptr<Entry> clone() const = 0;
        // Format list of the m= line.
        virtual string formats() const = 0;
        // Attribute lines that belong to this kind of section, without "a=".
        virtual void writeAttributes(std::vector<string>& lines) const = 0;
        // Takes an attribute the section understands; false leaves it to attributes().
        virtual bool parseAttribute(std::string_view key, std::string_view value) = 0;
        virtual void parseFormats(std::string_view formats) = 0;

        string mType;
        string mProtocol;
        string mMid;
        Direction mDirection;
        bool mRemoved = false;
        std::vector<string> mAttributes;
    };

    class Media : public Entry {
    public:
        struct RtpMap {
            int payloadType = 0;
            string format;        // "VP8", "H264", "opus"
            int clockRate = 0;
            string encParams;     // "2" for stereo Opus, else empty
            std::vector<string> rtcpFbs;
            std::vector<string> fmtps;
        };
        struct Ssrc {
            uint32_t ssrc = 0;
            optional<string> cname;
            optional<string> msid;     // stream id
            optional<string> trackId;
        };

        Media(string type, string mid, Direction dir);

        void addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid = nullopt,
                     optional<string> trackId = nullopt);
        const std::vector<Ssrc>& ssrcs() const { return mSsrcs; }
        std::vector<uint32_t> getSSRCs() const;

        void addRtpMap(RtpMap map);
        const std::vector<RtpMap>& rtpMaps() const { return mRtpMaps; }
        const RtpMap* rtpMap(int payloadType) const;
        bool hasPayloadType(int payloadType) const { return rtpMap(payloadType) != nullptr; }

    protected:
        shared_ptr<Entry> clone() const override;
        string formats() const override;
        void writeAttributes(std::vector<string>& lines) const override;
        bool parseAttribute(std::string_view key, std::string_view value) override;
        void parseFormats(std::string_view formats) override;

        void addCodec(int payloadType, string format, int clockRate, string encParams,
                      optional<string> profile);

    private:
        RtpMap& rtpMapFor(int payloadType);
        std::vector<RtpMap> mRtpMaps;
        std::vector<Ssrc> mSsrcs;
        string mMsid;  // section-level "a=msid" value as read (RFC 8830)
    };

    class Video : public Media {
    public:
        explicit Video(string mid = "video", Direction dir = Direction::SendOnly);
        void addVideoCodec(int payloadType, string codec, optional<string> profile = nullopt);
        void addH264Codec(int payloadType, optional<string> profile = DefaultH264Profile);
        void addVP8Codec(int payloadType, optional<string> profile = nullopt);

        static constexpr const char* DefaultH264Profile =
            "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
    };

    class Audio : public Media {
    public:
        explicit Audio(string mid = "audio", Direction dir = Direction::SendOnly);
        void addAudioCodec(int payloadType, string codec, optional<string> profile = nullopt);
        void addOpusCodec(int payloadType, optional<string> profile = DefaultOpusProfile);

        static constexpr const char* DefaultOpusProfile =
            "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
    };

    // The data channel section ("UDP/DTLS/SCTP webrtc-datachannel", RFC 8841).
    class Application : public Entry {
    public:
        explicit Application(string mid = "data");
        optional<uint16_t> sctpPort() const { return mSctpPort; }
        void setSctpPort(uint16_t port) { mSctpPort = port; }
        optional<size_t> maxMessageSize() const { return mMaxMessageSize; }
        void setMaxMessageSize(size_t size) { mMaxMessageSize = size; }

    protected:
        shared_ptr<Entry> clone() const override;
        string formats() const override;
        void writeAttributes(std::vector<string>& lines) const override;
        bool parseAttribute(std::string_view key, std::string_view value) override;
        void parseFormats(std::string_view formats) override;

    private:
        optional<uint16_t> mSctpPort;
        optional<size_t> mMaxMessageSize;
    };

    // Parses SDP text with CRLF or LF line ends. Throws rtc::Error on text that is not a
    // session description. `role` is the DTLS role assumed when no a=setup is present.
    explicit Description(const string& sdp, Type type = Type::Unspec, Role role = Role::ActPass);
    Description(const string& sdp, string typeString);
    // Copies are deep: sections are not shared between copies.
    Description(const Description& other);
    Description& operator=(const Description& other);
    Description(Description&&) = default;
    Description& operator=(Description&&) = default;

    Type type() const { return mType; }
    string typeString() const;
    void hintType(Type type);
    Role role() const { return mRole; }
    void setRole(Role role) { mRole = role; }

    optional<string> iceUfrag() const { return mIceUfrag; }
    optional<string> icePwd() const { return mIcePwd; }
    std::vector<string> iceOptions() const { return mIceOptions; }
    void setIceAttributes(string ufrag, string pwd);
    void setIceOptions(std::vector<string> options) { mIceOptions = std::move(options); }

    optional<Fingerprint> fingerprint() const { return mFingerprint; }
    void setFingerprint(Fingerprint fingerprint) { mFingerprint = std::move(fingerprint); }

    // Candidates in the description (a=candidate lines), with their mids.
    std::vector<Candidate> candidates() const { return mCandidates; }
    void addCandidate(Candidate candidate);
    bool ended() const { return mEnded; }  // a=end-of-candidates seen or set
    void endCandidates() { mEnded = true; }

    int addMedia(Video media);
    int addMedia(Audio media);
    int addMedia(Application app);
    int mediaCount() const { return static_cast<int>(mEntries.size()); }
    // Throws rtc::Error for an index out of range.
    std::variant<Media*, Application*> media(int index);
    std::variant<const Media*, const Application*> media(int index) const;
    const Application* application() const;
    bool hasMid(std::string_view mid) const;
    // The first mid, which a bundled transport is tagged with.
    string bundleMid() const;

    operator string() const { return generateSdp("\r\n"); }
    string generateSdp(std::string_view eol = "\r\n") const;

private:
    Type mType;
    Role mRole;
    string mSessionId;
    optional<string> mIceUfrag;
    optional<string> mIcePwd;
    std::vector<string> mIceOptions;
    optional<Fingerprint> mFingerprint;
    std::vector<Candidate> mCandidates;
    bool mEnded = false;
    std::vector<shared_ptr<Entry>> mEntries;
};

string to_string(Description::Type type);
string to_string(Description::Direction direction);

}  // namespace rtc
