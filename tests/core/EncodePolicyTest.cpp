/*
 * Checks the encode policy's functions against tables: the frame rate used for a requested one,
 * the bitrate chosen from size and rate between bounds, and which frame numbers ask for a key
 * frame.
 */
#include "core/EncodePolicy.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

using namespace encode_policy;

TEST(EncodePolicy, EffectiveRate) {
    // A positive rate is kept as asked, up to INT_MAX; zero and every negative rate shown give 15.
    const std::pair<int32_t, int32_t> cases[] = {{30, 30}, {1, 1}, {0, 15}, {-1, 15}, {INT_MIN, 15}, {INT_MAX, INT_MAX}};
    for (const auto& [requested, effective] : cases) EXPECT_EQ(EffectiveFps(requested), effective) << requested;
}

TEST(EncodePolicy, BitrateFollowsSizeAndRateWithinBounds) {
    const struct {
        int32_t w, h, fps, kbps;
    } cases[] = {
        {1280, 720, 30, 4000},  {1920, 1080, 30, 6220}, {3840, 2160, 30, 10000}, {320, 240, 15, 4000},
        {1920, 1080, 60, 10000}, {2560, 1440, 30, 10000}, {1920, 1080, 40, 8294}, {1, 1, 1, 4000},
        // Any int a browser may send: clamped before the conversion, so never undefined.
        {1920, 1080, INT_MAX, 10000}, {INT_MAX, INT_MAX, INT_MAX, 10000}, {16384, 16384, 30, 10000},
    };
    // Expected values follow w*h*fps/10000 between the floor 4000 and 10000: 1920x1080 at 30 gives
    // 6220, 1280x720 at 30 gives 2764, raised to 4000.
    for (const auto& c : cases)
        EXPECT_EQ(BitrateKbps(c.w, c.h, c.fps, 4000), c.kbps) << c.w << "x" << c.h << "@" << c.fps;
}

std::vector<uint64_t> CadenceUpTo(uint64_t last, int32_t fps) {
    std::vector<uint64_t> keys;
    for (uint64_t n = 1; n <= last; ++n)
        if (CadenceWantsKeyframe(n, fps)) keys.push_back(n);
    return keys;
}

TEST(EncodePolicy, KeyFrameCadence) {
    // Frames 1 and 2, then 2 x fps and 4 x fps, then every 5 x fps from 10 x fps on; 150 at 30 fps
    // is not a key frame.
    EXPECT_EQ(CadenceUpTo(750, 30), (std::vector<uint64_t>{1, 2, 60, 120, 300, 450, 600, 750}));
    EXPECT_EQ(CadenceUpTo(300, EffectiveFps(0)), (std::vector<uint64_t>{1, 2, 30, 60, 150, 225, 300}));
    EXPECT_EQ(CadenceUpTo(12, 1), (std::vector<uint64_t>{1, 2, 4, 10}));
}

// 2 x fps and 5 x fps overflow an int for large rates; the cadence is counted in 64 bits.
TEST(EncodePolicy, CadenceOfAHugeRateDoesNotOverflow) {
    // Unsigned 64 bits, so 2 * f up to 10 * f are formed without overflow.
    const uint64_t f = INT_MAX;
    const struct {
        uint64_t n;
        bool key;
    } cases[] = {{1, true}, {2, true}, {3, false}, {2 * f - 1, false}, {2 * f, true}, {4 * f, true},
                 {5 * f, false}, {6 * f, false}, {10 * f, true}, {UINT64_MAX, false}};
    for (const auto& c : cases) EXPECT_EQ(CadenceWantsKeyframe(c.n, INT_MAX), c.key) << c.n;
}

}  // namespace
