#pragma once

// Two ways of doing the same work, measured in pairs of rounds run back to back. On a
// machine whose speed drifts from second to second both rounds of a pair see nearly the
// same machine, so the ratio within each pair holds steady where each side's own median
// over the whole run does not; the median of those ratios is the figure to read.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

inline double Now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The q-th quantile (q in 0..1), interpolated between the two nearest values.
inline double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(at);
    if (below + 1 >= values.size()) return values.back();
    return values[below] + (at - static_cast<double>(below)) * (values[below + 1] - values[below]);
}

inline double Median(std::vector<double> values) {
    return Quantile(std::move(values), 0.5);
}

struct RatioSummary {
    double median = 0, q1 = 0, q3 = 0;
    // About a 95 % interval either side of the median: 1.57 IQR / sqrt(n), the width that
    // notched box plots draw. It sees only the scatter within one run, not a machine that
    // has changed by the next.
    double halfWidth = 0;
};

// `a[i] / b[i]` for every pair i.
inline RatioSummary SummarizePairs(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    RatioSummary summary;
    if (ratios.empty()) return summary;
    summary.median = Median(ratios);
    summary.q1 = Quantile(ratios, 0.25);
    summary.q3 = Quantile(ratios, 0.75);
    summary.halfWidth = 1.57 * (summary.q3 - summary.q1) / std::sqrt(static_cast<double>(ratios.size()));
    return summary;
}

// "1.02 ±0.01 (0.97-1.06)": the median, its interval and the quartiles of the pair ratios.
inline std::string FormatRatio(const RatioSummary& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%5.2f ±%.2f (%.2f-%.2f)", r.median, r.halfWidth, r.q1, r.q3);
    return text;
}

// The line above a table of such rows; `ratio` names the pair ratio, e.g. "iface/lib".
inline void PrintLegend(const char* ratio) {
    std::printf(
        "fps, ms: each side's median; ms = process CPU time per frame. x: median of the pair ratios %s, "
        "+-95 %% interval of it, (quartiles of the pairs).\n",
        ratio);
}
