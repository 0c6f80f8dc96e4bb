#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/BgraToI420.h"

namespace {

struct Rgb {
    int r, g, b;
};

// The conversion as written in its formulas, one pixel at a time.
int RefY(Rgb c) { return ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16; }
int RefU(Rgb c) { return ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128; }
int RefV(Rgb c) { return ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128; }

// A BGRA frame with a row padding of `pad` bytes filled with junk, and I420 planes whose
// rows carry a sentinel past their width so that writes beyond a row show up.
struct Frame {
    static constexpr uint8_t kSentinel = 0xA5;

    Frame(int width, int height, int pad = 0)
        : w(width), h(height), stride(width * 4 + pad), cw((width + 1) / 2), ch((height + 1) / 2),
          yStride(width + 3), cStride(cw + 5),
          bgra(static_cast<size_t>(stride) * height, 0xEE),
          y(static_cast<size_t>(yStride) * height, kSentinel),
          u(static_cast<size_t>(cStride) * ch, kSentinel),
          v(static_cast<size_t>(cStride) * ch, kSentinel) {}

    void Set(int x, int j, Rgb c, uint8_t alpha = 255) {
        uint8_t* p = &bgra[static_cast<size_t>(j) * stride + 4 * x];
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
        p[3] = alpha;
    }
    Rgb Get(int x, int j) const {
        const uint8_t* p = &bgra[static_cast<size_t>(j) * stride + 4 * x];
        return {p[2], p[1], p[0]};
    }
    void Fill(Rgb c) {
        for (int j = 0; j < h; ++j)
            for (int x = 0; x < w; ++x) Set(x, j, c);
    }
    void Convert() {
        BgraToI420(bgra.data(), stride, w, h, y.data(), yStride, u.data(), cStride, v.data(),
                   cStride);
    }
    int Y(int x, int j) const { return y[static_cast<size_t>(j) * yStride + x]; }
    int U(int x, int j) const { return u[static_cast<size_t>(j) * cStride + x]; }
    int V(int x, int j) const { return v[static_cast<size_t>(j) * cStride + x]; }

    // Every sample against the formulas, chroma from the top-left pixel of its block,
    // and nothing written past any row.
    void ExpectMatchesFormulas() const {
        for (int j = 0; j < h; ++j) {
            for (int x = 0; x < w; ++x) ASSERT_EQ(Y(x, j), RefY(Get(x, j))) << x << "," << j;
            for (int x = w; x < yStride; ++x) ASSERT_EQ(Y(x, j), kSentinel);
        }
        for (int j = 0; j < ch; ++j) {
            for (int x = 0; x < cw; ++x) {
                ASSERT_EQ(U(x, j), RefU(Get(2 * x, 2 * j))) << x << "," << j;
                ASSERT_EQ(V(x, j), RefV(Get(2 * x, 2 * j))) << x << "," << j;
            }
            for (int x = cw; x < cStride; ++x) {
                ASSERT_EQ(U(x, j), kSentinel);
                ASSERT_EQ(V(x, j), kSentinel);
            }
        }
    }

    int w, h, stride, cw, ch, yStride, cStride;
    std::vector<uint8_t> bgra, y, u, v;
};

TEST(BgraToI420, WorkedValues) {
    struct Case {
        const char* name;
        Rgb rgb;
        int y, u, v;
    };
    const Case cases[] = {
        {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
        {"red", {255, 0, 0}, 82, 90, 240},         {"green", {0, 255, 0}, 144, 54, 34},
        {"blue", {0, 0, 255}, 41, 240, 110},       {"grey", {128, 128, 128}, 126, 128, 128},
    };
    // A single pixel and a frame wide enough for every vector path and its tails.
    for (int width : {1, 133}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
            Frame f(width, 3);
            f.Fill(c.rgb);
            f.Convert();
            for (int j = 0; j < f.h; ++j)
                for (int x = 0; x < f.w; ++x) ASSERT_EQ(f.Y(x, j), c.y);
            for (int j = 0; j < f.ch; ++j) {
                for (int x = 0; x < f.cw; ++x) {
                    ASSERT_EQ(f.U(x, j), c.u);
                    ASSERT_EQ(f.V(x, j), c.v);
                }
            }
        }
    }
}

TEST(BgraToI420, TwoByTwoTakesChromaFromTopLeftOnly) {
    Frame f(2, 2);
    f.Fill({0, 0, 255});
    f.Set(0, 0, {255, 0, 0});
    f.Convert();
    EXPECT_EQ(f.Y(0, 0), 82);
    EXPECT_EQ(f.Y(1, 0), 41);
    EXPECT_EQ(f.Y(0, 1), 41);
    EXPECT_EQ(f.Y(1, 1), 41);
    EXPECT_EQ(f.U(0, 0), 90);
    EXPECT_EQ(f.V(0, 0), 240);
    f.ExpectMatchesFormulas();
}

TEST(BgraToI420, ThreeByThreeSamplesTheEvenPixelsOfEvenRows) {
    Frame f(3, 3);
    f.Fill({0, 255, 0});  // every pixel not sampled for chroma is green
    struct Sample {
        int x, j;
        Rgb rgb;
        int u, v;
    };
    const Sample samples[] = {
        {0, 0, {255, 0, 0}, 90, 240},     // red
        {2, 0, {0, 0, 255}, 240, 110},    // blue
        {0, 2, {255, 255, 255}, 128, 128},  // white
        {2, 2, {0, 0, 0}, 128, 128},      // black
    };
    for (const Sample& s : samples) f.Set(s.x, s.j, s.rgb);
    f.Convert();
    ASSERT_EQ(f.cw, 2);
    ASSERT_EQ(f.ch, 2);
    for (const Sample& s : samples) {
        EXPECT_EQ(f.U(s.x / 2, s.j / 2), s.u) << s.x << "," << s.j;
        EXPECT_EQ(f.V(s.x / 2, s.j / 2), s.v) << s.x << "," << s.j;
    }
    EXPECT_EQ(f.Y(1, 1), 144);
    f.ExpectMatchesFormulas();
}

// Channel values where 16-bit lanes would saturate or wrap if the arithmetic were off,
// in every combination, with alpha that must not matter.
TEST(BgraToI420, ExtremeChannelCombinationsMatchTheFormulas) {
    const int levels[] = {0, 1, 2, 15, 16, 17, 63, 64, 127, 128, 129, 191, 192, 239, 240, 253, 254, 255};
    const int n = sizeof(levels) / sizeof(levels[0]);
    // The chroma-sampled pixels (even columns of even rows) alone take every combination.
    Frame f(2 * n * n, 2 * n);
    for (int j = 0; j < f.h; ++j) {
        for (int x = 0; x < f.w; ++x) {
            const int k = (x % 2 == 0 && j % 2 == 0) ? x / 2 + (j / 2) * n * n : x + j * f.w;
            f.Set(x, j, {levels[k % n], levels[(k / n) % n], levels[(k / (n * n)) % n]},
                  static_cast<uint8_t>(x * 37));
        }
    }
    f.Convert();
    f.ExpectMatchesFormulas();
}

// Every width up to past two of the widest vector blocks, so that each vector path meets
// each tail length, on random content with padded rows.
TEST(BgraToI420, RandomFramesOfEveryWidthMatchTheFormulas) {
    std::mt19937 rng(7);
    for (int width = 1; width <= 270; ++width) {
        for (int height : {1, 2, 5}) {
            SCOPED_TRACE("width " + std::to_string(width) + " height " + std::to_string(height));
            Frame f(width, height, width % 3 * 4 + 8);
            for (auto& byte : f.bgra) byte = static_cast<uint8_t>(rng());
            f.Convert();
            f.ExpectMatchesFormulas();
            if (HasFatalFailure()) return;
        }
    }
}

TEST(BgraToI420, FullHdFrameMatchesTheFormulas) {
    std::mt19937 rng(11);
    Frame f(1920, 6, 64);
    for (auto& byte : f.bgra) byte = static_cast<uint8_t>(rng());
    f.Convert();
    f.ExpectMatchesFormulas();
}

}  // namespace
