#pragma once

#include <algorithm>
#include <cstdint>

// How a stream's frame rate, bit rate and key frames follow from what it asked for. The
// frame rate comes from a browser request and may be any int, so everything derived from
// it is computed wide.
namespace encode_policy {

constexpr int32_t kDefaultFps = 15;
constexpr int32_t kMaxBitrateKbps = 10000;

// The requested rate, or 15 when none (0 or less) was asked for.
constexpr int32_t EffectiveFps(int32_t requested) { return requested > 0 ? requested : kDefaultFps; }

// fps x width x height x 0.1 / 1000 kbit/s, raised to `baseKbps` and lowered to 10000.
// Clamped before the conversion, which is then always defined.
inline int32_t BitrateKbps(int32_t width, int32_t height, int32_t fps, int32_t baseKbps) {
    double kbps = static_cast<double>(fps) * width * height * 0.1 / 1000.0;
    kbps = std::max(kbps, static_cast<double>(baseKbps));
    kbps = std::min(kbps, static_cast<double>(kMaxBitrateKbps));
    return static_cast<int32_t>(kbps);
}

// Whether encode number `n` (from 1) is a key frame of the cadence: the first two, then
// every 2 x fps encodes while n <= 5 x fps, every 5 x fps encodes after that.
constexpr bool CadenceWantsKeyframe(uint64_t n, int32_t effectiveFps) {
    if (n < 3) return true;
    const uint64_t f = effectiveFps > 0 ? static_cast<uint64_t>(effectiveFps) : 1;
    const uint64_t period = n <= 5 * f ? 2 * f : 5 * f;
    return n % period == 0;
}

}  // namespace encode_policy
