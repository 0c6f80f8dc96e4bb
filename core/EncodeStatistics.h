#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// The one-second statistics window of the encoded output. Outputs arrive on the encoder's
// output thread (or inside Encode for VP8), drops on the encoding thread and restarts on
// whichever thread starts a stream; one lock keeps them apart.
class EncodeStatistics {
public:
    static constexpr size_t kLineCapacity = 1024;

    // One encoded output at steady-clock time `nowNs`. When it closes a window of at least a
    // second, writes the statistics line (with the encoder size given) into `line` and
    // returns true; the next window then starts at this output.
    bool OnOutput(int64_t nowNs, int32_t size, bool keyframe, int32_t encoderWidth, int32_t encoderHeight,
                  char (&line)[kLineCapacity]);
    // One failed encode.
    void OnDrop();
    // A stream starts: the next output begins a new window.
    void Restart();

private:
    std::mutex mutex;
    // All under mutex.
    int64_t statsWindowStart = 0;  // steady clock, ns
    int64_t statsBytes = 0;
    int statsFrames = 0;
    int statsKeyframes = 0;
    int statsDrops = 0;
    bool statsStarted = false;
};
