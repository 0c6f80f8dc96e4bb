/*
 * Sums the encoded output's bytes, frames, keyframes and drops over a window that opens at the
 * first output after Restart and closes at the first output a second or more later. That closing
 * output makes OnOutput write the line and zero the sums, so the next window starts there; OnDrop
 * only adds to the drop sum.
 */
#include "core/EncodeStatistics.h"

#include <cstdio>

namespace {

constexpr int64_t kWindowNs = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

}  // namespace

bool EncodeStatistics::OnOutput(int64_t nowNs, int32_t size, bool keyframe, int32_t encoderWidth,
                                int32_t encoderHeight, char (&line)[kLineCapacity]) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!statsStarted) {
        // Drops counted before the first output of a stream are let go here.
        statsWindowStart = nowNs;
        statsBytes = 0;
        statsFrames = 0;
        statsKeyframes = 0;
        statsDrops = 0;
        statsStarted = true;
    }
    // Negative sizes add zero bytes.
    statsBytes += size > 0 ? size : 0;
    ++statsFrames;
    if (keyframe) ++statsKeyframes;
    if (nowNs - statsWindowStart < kWindowNs) return false;

    // The elapsed time is cut to whole milliseconds before dividing: 1 000 400 000 ns gives 1000
    // ms, so 1.000 s and, with 30 frames, fps=30.0.
    const double seconds = static_cast<double>((nowNs - statsWindowStart) / kNsPerMs) / 1000.0;
    const double fps = statsFrames / seconds;
    const double kbps = static_cast<double>(statsBytes) * 8.0 / (1000.0 * seconds);
    // The denominator is at least 1, since this output was just counted into statsFrames.
    const double dropShare = statsDrops * 100.0 / (statsFrames + statsDrops);
    std::snprintf(line, kLineCapacity, "[QVR-Stats] fps=%.1f bitrate=%.0fkbps keyframes=%d drops=%d(%.1f%%) size=%dx%d",
                  fps, kbps, statsKeyframes, statsDrops, dropShare, encoderWidth, encoderHeight);
    statsWindowStart = nowNs;
    statsBytes = 0;
    statsFrames = 0;
    statsKeyframes = 0;
    statsDrops = 0;
    return true;
}

void EncodeStatistics::OnDrop() {
    std::lock_guard<std::mutex> lock(mutex);
    ++statsDrops;
}

void EncodeStatistics::Restart() {
    std::lock_guard<std::mutex> lock(mutex);
    statsStarted = false;
}
