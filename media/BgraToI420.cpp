#include "media/BgraToI420.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVR_BGRA_TO_I420_X86 1
#endif

// Luma:   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
// Chroma: U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//         V = ((112 R - 94 G - 18 B + 128) >> 8) + 128, from the even pixels of even rows.
// The chroma shifts are arithmetic (rounding down). Results always lie in 16..240, so
// nothing is clamped. The vector paths give the same bytes as the scalar ones.

namespace {

void LumaScalar(const uint8_t* src, uint8_t* dst, int from, int width) {
    for (int x = from; x < width; ++x) {
        const uint8_t* p = src + 4 * x;
        dst[x] = static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
}

void ChromaScalar(const uint8_t* src, uint8_t* u, uint8_t* v, int from, int chromaWidth) {
    for (int x = from; x < chromaWidth; ++x) {
        const uint8_t* p = src + 8 * x;
        const int b = p[0], g = p[1], r = p[2];
        u[x] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v[x] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
}

#ifdef QVR_BGRA_TO_I420_X86

// pmaddubsw multiplies unsigned bytes by signed ones and adds neighbours into int16 with
// saturation. Luma's 129 only fits the unsigned side, so the pixels go on the signed side
// biased by -128: each pair sum stays within +-19712 and the pixel total t = Ysum - 28160
// within int16, and t + 28288 (the bias back plus the rounding 128) is Ysum + 128 as an
// unsigned 16-bit value, shifted logically. Chroma keeps the pixels unsigned with signed
// coefficients: pair sums and totals stay within +-28688, shifted arithmetically.

// Per-pixel weights of the bytes B, G, R, A, repeated in every 32-bit lane.
constexpr int kLumaWeights = 25 | 129 << 8 | 66 << 16;  // unsigned
constexpr int kUWeights = 0x00DAB670;                     // 112, -74, -38, 0 as int8
constexpr int kVWeights = 0x0070A2EE;                     // -18, -94, 112, 0 as int8

__attribute__((target("ssse3"))) int LumaSsse3(const uint8_t* src, uint8_t* dst, int width) {
    const __m128i kY = _mm_set1_epi32(kLumaWeights);
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i unbias = _mm_set1_epi16(28288);
    const __m128i offset = _mm_set1_epi16(16);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i* s = reinterpret_cast<const __m128i*>(src + 4 * x);
        __m128i m0 = _mm_maddubs_epi16(kY, _mm_xor_si128(_mm_loadu_si128(s + 0), bias));
        __m128i m1 = _mm_maddubs_epi16(kY, _mm_xor_si128(_mm_loadu_si128(s + 1), bias));
        __m128i m2 = _mm_maddubs_epi16(kY, _mm_xor_si128(_mm_loadu_si128(s + 2), bias));
        __m128i m3 = _mm_maddubs_epi16(kY, _mm_xor_si128(_mm_loadu_si128(s + 3), bias));
        __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m0, m1), unbias), 8);
        __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m2, m3), unbias), 8);
        lo = _mm_add_epi16(lo, offset);
        hi = _mm_add_epi16(hi, offset);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
    }
    return x;
}

// Pixels 0, 2, 4 and 6 of the eight at `p`.
__attribute__((target("ssse3"))) inline __m128i EvenPixels(const uint8_t* p) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

__attribute__((target("ssse3"))) inline __m128i ChromaSamples(__m128i e0, __m128i e1, __m128i e2,
                                                              __m128i e3, __m128i k) {
    const __m128i round = _mm_set1_epi16(128);
    __m128i lo = _mm_hadd_epi16(_mm_maddubs_epi16(e0, k), _mm_maddubs_epi16(e1, k));
    __m128i hi = _mm_hadd_epi16(_mm_maddubs_epi16(e2, k), _mm_maddubs_epi16(e3, k));
    lo = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(lo, round), 8), round);
    hi = _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(hi, round), 8), round);
    return _mm_packus_epi16(lo, hi);
}

__attribute__((target("ssse3"))) int ChromaSsse3(const uint8_t* src, uint8_t* u, uint8_t* v,
                                                 int width) {
    const __m128i kU = _mm_set1_epi32(kUWeights);
    const __m128i kV = _mm_set1_epi32(kVWeights);
    int x = 0;
    // 16 samples from 32 source pixels, all inside the row.
    for (; 2 * x + 32 <= width; x += 16) {
        const uint8_t* p = src + 8 * x;
        const __m128i e0 = EvenPixels(p), e1 = EvenPixels(p + 32);
        const __m128i e2 = EvenPixels(p + 64), e3 = EvenPixels(p + 96);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), ChromaSamples(e0, e1, e2, e3, kU));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), ChromaSamples(e0, e1, e2, e3, kV));
    }
    return x;
}

// The same sums on 256-bit vectors, added up per pixel by pmaddwd with ones rather than by
// phaddw (three micro-ops, two of them shuffles) and narrowed by packssdw, exact as the sums fit
// int16. Each pair's constants are folded into one: luma's bias, rounding and 16 make
// t + 32384, within 4224..59944; chroma's rounding and 128 make sum + 32896, within
// 4208..61584, so that the unsigned shift gives the sample itself. packssdw and packuswb
// work within each 128-bit half, which leaves the 4-byte groups of a luma result in the
// order 0 2 4 6 1 3 5 7.
__attribute__((target("avx2"))) inline __m256i InOrder(__m256i packed) {
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Each pixel's products of its bytes by their weights, added up as one int32.
__attribute__((target("avx2"))) inline __m256i PixelSums(__m256i pixels, __m256i weights) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(pixels, weights), _mm256_set1_epi16(1));
}

__attribute__((target("avx2"))) int LumaAvx2(const uint8_t* src, uint8_t* dst, int width) {
    const __m256i kY = _mm256_set1_epi32(kLumaWeights);
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i unbias = _mm256_set1_epi16(static_cast<short>(32384));
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i* s = reinterpret_cast<const __m256i*>(src + 4 * x);
        const __m256i m0 = PixelSums(kY, _mm256_xor_si256(_mm256_loadu_si256(s + 0), bias));
        const __m256i m1 = PixelSums(kY, _mm256_xor_si256(_mm256_loadu_si256(s + 1), bias));
        const __m256i m2 = PixelSums(kY, _mm256_xor_si256(_mm256_loadu_si256(s + 2), bias));
        const __m256i m3 = PixelSums(kY, _mm256_xor_si256(_mm256_loadu_si256(s + 3), bias));
        const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(m0, m1), unbias), 8);
        const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(m2, m3), unbias), 8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), InOrder(_mm256_packus_epi16(lo, hi)));
    }
    return x;
}

// Pixels 0, 2 of each 128-bit half of the eight at `p`, then those of the next eight: the
// even pixels 0 2 8 10 | 4 6 12 14 of the sixteen.
__attribute__((target("avx2"))) inline __m256i EvenPixels256(const uint8_t* p) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    return _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

// From the even pixels of 64 in that order, the samples come out packed as the pairs
// 0 2 4 6, 8 10 12 14 | 1 3 5 7, 9 11 13 15 (a pair is two neighbouring samples): one
// 64-bit permute and one byte shuffle put them in order.
__attribute__((target("avx2"))) inline __m256i ChromaSamples256(__m256i e0, __m256i e1,
                                                                __m256i e2, __m256i e3,
                                                                __m256i k) {
    const __m256i round = _mm256_set1_epi16(static_cast<short>(32896));
    const __m256i pairsInOrder = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                                                  3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i lo =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(PixelSums(e0, k), PixelSums(e1, k)), round), 8);
    const __m256i hi =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(PixelSums(e2, k), PixelSums(e3, k)), round), 8);
    const __m256i packed = _mm256_packus_epi16(lo, hi);
    return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)), pairsInOrder);
}

__attribute__((target("avx2"))) int ChromaAvx2(const uint8_t* src, uint8_t* u, uint8_t* v,
                                               int width) {
    const __m256i kU = _mm256_set1_epi32(kUWeights);
    const __m256i kV = _mm256_set1_epi32(kVWeights);
    int x = 0;
    // 32 samples from 64 source pixels, all inside the row.
    for (; 2 * x + 64 <= width; x += 32) {
        const uint8_t* p = src + 8 * x;
        const __m256i e0 = EvenPixels256(p), e1 = EvenPixels256(p + 64);
        const __m256i e2 = EvenPixels256(p + 128), e3 = EvenPixels256(p + 192);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), ChromaSamples256(e0, e1, e2, e3, kU));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x), ChromaSamples256(e0, e1, e2, e3, kV));
    }
    return x;
}

// With VNNI, vpdpbusd multiplies the four bytes of each pixel by their weights and adds the
// products to a 32-bit start value in one instruction; the start value carries the constants
// folded as above (luma's 32384 with the pixels biased to signed, chroma's 32896 with the
// weights signed), so the sample is byte 1 of each 32-bit lane, and one vpermt2b gathers
// those bytes of 32 lanes. Lanes of 64 bytes, in the order of the pixels throughout.
#define QVR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi")))

// Byte 1 of each 32-bit lane of a, then of b: 32 samples, in each half.
QVR_AVX512 inline __m512i SecondBytes(__m512i a, __m512i b) {
    const __m512i index = _mm512_set_epi8(
        125, 121, 117, 113, 109, 105, 101, 97, 93, 89, 85, 81, 77, 73, 69, 65, 61, 57, 53, 49, 45, 41, 37, 33, 29, 25,
        21, 17, 13, 9, 5, 1, 125, 121, 117, 113, 109, 105, 101, 97, 93, 89, 85, 81, 77, 73, 69, 65, 61, 57, 53, 49, 45,
        41, 37, 33, 29, 25, 21, 17, 13, 9, 5, 1);
    return _mm512_permutex2var_epi8(a, index, b);
}

// The samples of four vectors of 32-bit lanes, 64 bytes in order.
QVR_AVX512 inline __m512i Samples(__m512i s0, __m512i s1, __m512i s2, __m512i s3) {
    return _mm512_mask_blend_epi64(0xF0, SecondBytes(s0, s1), SecondBytes(s2, s3));
}

// Luma sums of the 16 pixels at `p`, biased to signed bytes.
QVR_AVX512 inline __m512i LumaSums(const uint8_t* p) {
    const __m512i pixels = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_set1_epi8(static_cast<char>(0x80)));
    return _mm512_dpbusd_epi32(_mm512_set1_epi32(32384), _mm512_set1_epi32(kLumaWeights), pixels);
}

QVR_AVX512 int LumaAvx512(const uint8_t* src, uint8_t* dst, int width) {
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        const uint8_t* p = src + 4 * x;
        _mm512_storeu_si512(dst + x, Samples(LumaSums(p), LumaSums(p + 64), LumaSums(p + 128), LumaSums(p + 192)));
    }
    return x;
}

// The 16 even pixels of the 32 at `p`, in order.
QVR_AVX512 inline __m512i EvenPixels512(const uint8_t* p) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_epi32(_mm512_loadu_si512(p), even, _mm512_loadu_si512(p + 64));
}

QVR_AVX512 inline __m512i ChromaSamples512(const __m512i (&e)[4], __m512i k) {
    const __m512i start = _mm512_set1_epi32(32896);
    return Samples(_mm512_dpbusd_epi32(start, e[0], k), _mm512_dpbusd_epi32(start, e[1], k),
                   _mm512_dpbusd_epi32(start, e[2], k), _mm512_dpbusd_epi32(start, e[3], k));
}

QVR_AVX512 int ChromaAvx512(const uint8_t* src, uint8_t* u, uint8_t* v, int width) {
    const __m512i kU = _mm512_set1_epi32(kUWeights);
    const __m512i kV = _mm512_set1_epi32(kVWeights);
    int x = 0;
    // 64 samples from 128 source pixels, all inside the row.
    for (; 2 * x + 128 <= width; x += 64) {
        const uint8_t* p = src + 8 * x;
        const __m512i e[4] = {EvenPixels512(p), EvenPixels512(p + 128), EvenPixels512(p + 256),
                              EvenPixels512(p + 384)};
        _mm512_storeu_si512(u + x, ChromaSamples512(e, kU));
        _mm512_storeu_si512(v + x, ChromaSamples512(e, kV));
    }
    return x;
}

#undef QVR_AVX512
#endif

}  // namespace

void BgraToI420(const uint8_t* bgra, int stride, int width, int height,
                uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride) {
    const int chromaWidth = (width + 1) / 2;
#ifdef QVR_BGRA_TO_I420_X86
    const bool avx512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
    for (int j = 0; j < height; ++j) {
        const uint8_t* row = bgra + static_cast<std::ptrdiff_t>(j) * stride;
        uint8_t* yRow = y + static_cast<std::ptrdiff_t>(j) * yStride;
        int done = 0;
#ifdef QVR_BGRA_TO_I420_X86
        if (avx512) done = LumaAvx512(row, yRow, width);
        if (avx2) done += LumaAvx2(row + 4 * done, yRow + done, width - done);
        if (ssse3) done += LumaSsse3(row + 4 * done, yRow + done, width - done);
#endif
        LumaScalar(row, yRow, done, width);
        if ((j & 1) != 0) continue;

        const std::ptrdiff_t c = j / 2;
        uint8_t* uRow = u + c * uStride;
        uint8_t* vRow = v + c * vStride;
        done = 0;
#ifdef QVR_BGRA_TO_I420_X86
        if (avx512) done = ChromaAvx512(row, uRow, vRow, width);
        if (avx2) done += ChromaAvx2(row + 8 * done, uRow + done, vRow + done, width - 2 * done);
        if (ssse3) done += ChromaSsse3(row + 8 * done, uRow + done, vRow + done, width - 2 * done);
#endif
        ChromaScalar(row, uRow, vRow, done, chromaWidth);
    }
}
