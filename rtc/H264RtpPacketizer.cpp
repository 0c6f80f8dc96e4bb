#include "rtc/H264RtpPacketizer.h"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {

constexpr uint8_t FuAType = 28;  // RFC 6184 section 5.8
constexpr size_t FuAHeaderSize = 2;

// The offset of the next 00 00 01 at or after `from`, or `size`.
size_t findStartCode(const byte* data, size_t size, size_t from) {
    size_t i = from + 2;
    while (i < size) {
        const void* one = std::memchr(data + i, 1, size - i);
        if (!one) break;
        i = static_cast<size_t>(static_cast<const byte*>(one) - data);
        if (data[i - 1] == byte{0} && data[i - 2] == byte{0}) return i - 2;
        ++i;
    }
    return size;
}

// Calls unit(begin, size) for each NAL unit between Annex B start codes. Emulation
// prevention keeps 00 00 0x out of NAL units (H.264 section 7.4.1), so a 4-byte start
// code is a zero octet before a 3-byte one; zero octets that end a unit belong to the
// next start code or are trailing_zero_8bits (section B.1) and are dropped.
template <typename Unit>
void forEachAnnexBUnit(const binary& frame, Unit&& unit) {
    const byte* data = frame.data();
    const size_t size = frame.size();
    size_t begin = 0;
    while (true) {
        const size_t code = findStartCode(data, size, begin);
        size_t end = code;
        while (end > begin && data[end - 1] == byte{0}) --end;
        if (end > begin) unit(data + begin, end - begin);
        if (code == size) return;
        begin = code + 3;
    }
}

template <typename Unit>
void forEachLengthPrefixedUnit(const binary& frame, Unit&& unit) {
    const byte* data = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        if (left < 4) throw Error("H.264 access unit ends inside a NAL unit length");
        const size_t length = loadBe32(data);
        data += 4;
        left -= 4;
        if (length > left) throw Error("H.264 NAL unit length runs past the end of the access unit");
        if (length > 0) unit(data, length);
        data += length;
        left -= length;
    }
}

}  // namespace

H264RtpPacketizer::H264RtpPacketizer(Separator separator, shared_ptr<RtpPacketizationConfig> rtpConfig,
                                     size_t maxFragmentSize)
    : RtpPacketizer(std::move(rtpConfig)), mSeparator(separator), mMaxFragmentSize(maxFragmentSize) {
    if (mMaxFragmentSize < FuAHeaderSize + 1) throw Error("H.264 fragment size must be at least 3 octets");
}

std::vector<RtpPacketizer::Fragment> H264RtpPacketizer::fragment(const binary& frame) const {
    std::vector<Fragment> payloads;
    payloads.reserve(frame.size() / (mMaxFragmentSize - FuAHeaderSize) + 4);

    auto packUnit = [&](const byte* nal, size_t size) {
        if (size <= mMaxFragmentSize) {
            payloads.push_back(Fragment{{}, 0, nal, size});
            return;
        }
        // FU indicator keeps F and NRI; only the FU header carries the original type.
        const auto nalHeader = std::to_integer<uint8_t>(nal[0]);
        const auto indicator = static_cast<byte>((nalHeader & 0xE0) | FuAType);
        const uint8_t type = nalHeader & 0x1F;
        const size_t chunk = mMaxFragmentSize - FuAHeaderSize;
        for (size_t offset = 1; offset < size; offset += chunk) {
            const size_t length = std::min(chunk, size - offset);
            const bool start = offset == 1;
            const bool end = offset + length == size;
            const auto fuHeader = static_cast<byte>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
            payloads.push_back(Fragment{{indicator, fuHeader}, FuAHeaderSize, nal + offset, length});
        }
    };

    if (mSeparator == Separator::Length)
        forEachLengthPrefixedUnit(frame, packUnit);
    else
        forEachAnnexBUnit(frame, packUnit);
    return payloads;
}

}  // namespace rtc
