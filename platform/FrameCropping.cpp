/*
 * Rewrites the frame-cropping fields of an H.264 sequence parameter set so that a decoder shows
 * only the requested width and height. The payload after the one-byte NAL header is unescaped to
 * RBSP. BitReader then walks the fields up to the cropping flag, recording the bit positions where
 * the cropping fields start and end. BitWriter copies the bits before them, writes new offsets,
 * copies the bits after them up to the stop bit and closes with a fresh stop bit. The result is
 * escaped again behind the original header byte.
 */
#include "platform/internal/FrameCropping.h"

#include <algorithm>
#include <iterator>

namespace vt::internal {

namespace {

// Payload bytes to RBSP and back: 00 00 03 escapes a following byte of 0 to 3 (ITU-T H.264
// 7.4.1).
std::vector<uint8_t> Unescape(const uint8_t* data, size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    // zeros counts the run of zero bytes just kept; a 3 after two of them is an emulation byte and
    // is dropped, so 00 00 03 01 becomes 00 00 01.
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

void AppendEscaped(std::vector<uint8_t>& out, const std::vector<uint8_t>& rbsp) {
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        // Any byte of 0 to 3 after two zeros gets a 3 first, so 00 00 01 goes out as 00 00 03 01;
        // the run restarts because the inserted 3 breaks it.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
}

// Keeps a reference to the bytes, so the vector must outlive the reader; at is a bit index, most
// significant bit first.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& b) : bytes(b) {}

    bool Bits(int count, uint32_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            // Reading past the last bit fails instead of reading beyond the vector.
            if (at >= bytes.size() * 8) return false;
            value = value << 1 | ((bytes[at / 8] >> (7 - at % 8)) & 1u);
            ++at;
        }
        return true;
    }
    bool Skip(int count) {
        uint32_t ignored = 0;
        return Bits(count, ignored);
    }
    // ue(v) (9.1); se(v) has the same length, so it is skipped with this too.
    bool Golomb(uint32_t& value) {
        int zeros = 0;
        uint32_t bit = 0;
        // More than 31 leading zeros is rejected so the shift below fits; bits 00101 give zeros 2
        // and rest 1, so the value is 3 + 1 = 4.
        while (Bits(1, bit) && bit == 0)
            if (++zeros > 31) return false;
        if (bit != 1) return false;
        uint32_t rest = 0;
        if (!Bits(zeros, rest)) return false;
        value = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
        return true;
    }
    bool SkipGolomb() {
        uint32_t ignored = 0;
        return Golomb(ignored);
    }
    size_t Position() const { return at; }

private:
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
};

class BitWriter {
public:
    void Bit(bool one) {
        // A new zero byte is started every eight bits, so bits never written stay 0.
        if (count % 8 == 0) bytes.push_back(0);
        if (one) bytes.back() |= static_cast<uint8_t>(0x80u >> (count % 8));
        ++count;
    }
    void Golomb(uint32_t value) {
        // coded is value + 1 in 64 bits so UINT32_MAX cannot overflow; value 4 gives coded 101,
        // length 2, written as 00101.
        const uint64_t coded = uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        for (int i = 0; i < length; ++i) Bit(false);
        for (int i = length; i >= 0; --i) Bit(((coded >> i) & 1) != 0);
    }
    void CopyBits(const std::vector<uint8_t>& from, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) Bit(((from[i / 8] >> (7 - i % 8)) & 1) != 0);
    }
    std::vector<uint8_t> bytes;

private:
    size_t count = 0;
};

// Profiles whose sequence parameter sets carry chroma_format_idc and the bit depths (7.3.2.1.1).
bool HasChromaFields(uint32_t profile) {
    constexpr uint32_t kProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

}  // namespace

bool CropSequenceParameterSet(const uint8_t* sps, size_t size, int width, int height, std::vector<uint8_t>& out) {
    // The low five bits of the header byte must give NAL unit type 7.
    if (sps == nullptr || size < 2 || (sps[0] & 0x1F) != 7 || width <= 0 || height <= 0) return false;
    const std::vector<uint8_t> rbsp = Unescape(sps + 1, size - 1);
    BitReader in(rbsp);
    uint32_t profile = 0;
    if (!in.Bits(8, profile) || !in.Skip(16) || !in.SkipGolomb()) return false;
    if (HasChromaFields(profile)) {
        uint32_t chromaFormat = 0, scalingMatrix = 0;
        // Only 4:2:0 is accepted because the crop units below are those of 4:2:0.
        if (!in.Golomb(chromaFormat) || chromaFormat != 1) return false;
        if (!in.SkipGolomb() || !in.SkipGolomb() || !in.Skip(1) || !in.Bits(1, scalingMatrix)) return false;
        if (scalingMatrix != 0) return false;  // the lists are not read; such a set is left alone
    }
    uint32_t pocType = 0;
    if (!in.SkipGolomb() || !in.Golomb(pocType)) return false;
    if (pocType == 0) {
        if (!in.SkipGolomb()) return false;
    } else if (pocType == 1) {
        uint32_t cycle = 0;
        if (!in.Skip(1) || !in.SkipGolomb() || !in.SkipGolomb() || !in.Golomb(cycle) || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!in.SkipGolomb()) return false;
    }
    uint32_t widthMbs = 0, heightUnits = 0, frameMbsOnly = 0;
    if (!in.SkipGolomb() || !in.Skip(1) || !in.Golomb(widthMbs) || !in.Golomb(heightUnits) || !in.Bits(1, frameMbsOnly))
        return false;
    if (frameMbsOnly == 0 && !in.Skip(1)) return false;
    if (!in.Skip(1)) return false;
    // Everything from the cropping flag through its four offsets is replaced; restAt marks the
    // first bit after them.
    const size_t croppingAt = in.Position();
    uint32_t cropping = 0;
    if (!in.Bits(1, cropping)) return false;
    for (int i = 0; cropping != 0 && i < 4; ++i)
        if (!in.SkipGolomb()) return false;
    const size_t restAt = in.Position();

    // The rest runs up to the stop bit, the last 1 of the RBSP (7.3.2.11).
    size_t stopAt = rbsp.size() * 8;
    while (stopAt > restAt && ((rbsp[(stopAt - 1) / 8] >> (7 - (stopAt - 1) % 8)) & 1) == 0) --stopAt;
    // Fails when no 1 bit follows the cropping fields.
    if (stopAt <= restAt) return false;
    --stopAt;

    // Crop units of 4:2:0 (7.4.2.1.1): two columns, and two rows per field or frame.
    const int64_t unitX = 2, unitY = 2 * (2 - int64_t{frameMbsOnly});
    const int64_t codedWidth = (int64_t{widthMbs} + 1) * 16;
    const int64_t codedHeight = (int64_t{heightUnits} + 1) * 16 * (2 - int64_t{frameMbsOnly});
    if (width > codedWidth || height > codedHeight || width % unitX != 0 || height % unitY != 0) return false;
    // For widthMbs 119 and heightUnits 67 (frame only) the coded size is 1920 by 1088; a 1920 by
    // 1080 request gives right 0 and bottom (1088 - 1080) / 2 = 4.
    const auto right = static_cast<uint32_t>((codedWidth - width) / unitX);
    const auto bottom = static_cast<uint32_t>((codedHeight - height) / unitY);

    BitWriter rewritten;
    rewritten.CopyBits(rbsp, 0, croppingAt);
    rewritten.Bit(right != 0 || bottom != 0);
    if (right != 0 || bottom != 0) {
        // Left and top offsets stay 0, so only the right and bottom edges are cut.
        rewritten.Golomb(0);
        rewritten.Golomb(right);
        rewritten.Golomb(0);
        rewritten.Golomb(bottom);
    }
    rewritten.CopyBits(rbsp, restAt, stopAt);
    rewritten.Bit(true);  // the byte's remaining bits stay 0: rbsp_alignment_zero_bit

    // Whatever out held before is replaced, starting from the original header byte.
    out.assign(sps, sps + 1);
    AppendEscaped(out, rewritten.bytes);
    return true;
}

}  // namespace vt::internal
