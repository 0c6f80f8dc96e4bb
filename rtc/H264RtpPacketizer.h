#pragma once

#include "rtc/RtpPacketizer.h"

namespace rtc {

// H.264 over RTP in packetization mode 1 (RFC 6184): each message is one access unit;
// its NAL units go out as single NAL unit packets (section 5.6) or, when larger than the
// fragment size, as FU-A fragments (section 5.8). The marker ends the access unit.
class H264RtpPacketizer final : public RtpPacketizer {
public:
    // How the NAL units of an access unit are delimited.
    enum class Separator {
        Length,              // a 4-byte big-endian length before each unit
        LongStartSequence,   // Annex B start codes 00 00 00 01
        ShortStartSequence,  // Annex B start codes 00 00 01
        StartSequence,       // Annex B start codes of either length
    };

    static constexpr size_t DefaultMaxFragmentSize = 1220;

    // `maxFragmentSize` bounds every RTP payload. Throws rtc::Error when it is below 3
    // octets, the smallest FU-A fragment.
    H264RtpPacketizer(Separator separator, shared_ptr<RtpPacketizationConfig> rtpConfig,
                      size_t maxFragmentSize = DefaultMaxFragmentSize);

protected:
    // Throws rtc::Error when a length prefix runs past the end of the access unit.
    std::vector<Fragment> fragment(const binary& frame) const override;

private:
    const Separator mSeparator;
    const size_t mMaxFragmentSize;
};

}  // namespace rtc
