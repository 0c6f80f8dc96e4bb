#pragma once

#include <cmath>
#include <limits>

// Float-to-integer conversion that is defined for every input: truncation toward zero,
// saturated to the target's range, and 0 for NaN and infinities. A plain cast of an
// out-of-range value is undefined behaviour, and these numbers come from outside.
template <typename Int>
Int SaturatingTruncate(double value) {
    static_assert(std::numeric_limits<Int>::is_integer, "integer target");
    using Limits = std::numeric_limits<Int>;
    if (!std::isfinite(value)) return 0;
    // min() is 0 or a negative power of two and max() + 1 a power of two: both exact.
    if (value <= static_cast<double>(Limits::min())) return Limits::min();
    if (value >= static_cast<double>(Limits::max()) + 1.0) return Limits::max();
    return static_cast<Int>(value);
}
