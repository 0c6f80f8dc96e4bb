#include "core/EncodeStatistics.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t kMs = 1000000;

struct Output {
    int64_t atMs;
    int32_t size;
    bool key;
};

// Feeds outputs (and drops before each output's index) the way the encoder delivers them;
// returns the lines written, with the output index that wrote each.
std::vector<std::pair<size_t, std::string>> Feed(EncodeStatistics& stats, const std::vector<Output>& outputs,
                                                 const std::vector<size_t>& dropsBefore = {}) {
    std::vector<std::pair<size_t, std::string>> lines;
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t d : dropsBefore)
            if (d == i) stats.OnDrop();
        char line[EncodeStatistics::kLineCapacity];
        if (stats.OnOutput(1000 * kMs + outputs[i].atMs * kMs, outputs[i].size, outputs[i].key, 1280, 720, line))
            lines.emplace_back(i, line);
    }
    return lines;
}

// 45 outputs of 10 000 bytes over 1.5 s, two of them key frames, five failed encodes.
std::vector<Output> Example() {
    std::vector<Output> outputs;
    for (int i = 0; i < 45; ++i) outputs.push_back({i == 44 ? 1500 : i * 22, 10000, i == 0 || i == 20});
    return outputs;
}

TEST(EncodeStatistics, WindowClosedAfterOneAndAHalfSeconds) {
    EncodeStatistics stats;
    const auto lines = Feed(stats, Example(), {3, 9, 10, 30, 44});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 44u);
    EXPECT_EQ(lines[0].second,
              "[QVR-Stats] fps=30.0 bitrate=2400kbps keyframes=2 drops=5(10.0%) size=1280x720");
}

TEST(EncodeStatistics, WindowsRollOverAndRestart) {
    EncodeStatistics stats;
    // Drops before the first output of a stream are let go with the window's start.
    stats.OnDrop();
    stats.OnDrop();
    auto lines = Feed(stats, {{0, 100, true}, {999, 100, false}, {1000, 100, false}, {1500, 100, false},
                              {2000, 100, false}, {2999, 500, false}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 2u);  // one second after the start, whole milliseconds
    EXPECT_EQ(lines[0].second, "[QVR-Stats] fps=3.0 bitrate=2kbps keyframes=1 drops=0(0.0%) size=1280x720");
    // The next window starts at the output that closed the last one, with nothing in it.
    EXPECT_EQ(lines[1].first, 4u);
    EXPECT_EQ(lines[1].second, "[QVR-Stats] fps=2.0 bitrate=2kbps keyframes=0 drops=0(0.0%) size=1280x720");

    // A stream start: the next output begins a new window, whatever time has passed.
    stats.Restart();
    lines = Feed(stats, {{60000, 100, true}, {60500, 100, false}});
    EXPECT_TRUE(lines.empty());
}

}  // namespace
