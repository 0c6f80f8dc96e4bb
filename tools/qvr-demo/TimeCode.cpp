/*
 * Draws the 64-cell time code from a wall-clock microsecond count and its check word, and reads
 * that count from the system clock.
 */
#include "tools/qvr-demo/TimeCode.h"

#include <chrono>

namespace demo {

uint16_t TimeCodeCheck(uint64_t timeUs) {
    return static_cast<uint16_t>((timeUs & 0xFFFF) ^ ((timeUs >> 16) & 0xFFFF) ^ ((timeUs >> 32) & 0xFFFF) ^ 0x5A5A);
}

void DrawTimeCode(const Canvas& canvas, uint64_t wallClockUs, int cell) {
    if (canvas.width < 8 * cell || canvas.height < 8 * cell) return;
    // Only 48 bits fit beside the 16-bit check word, so anything higher is dropped before the
    // check is computed.
    const uint64_t time = wallClockUs & 0xFFFFFFFFFFFFull;
    const uint64_t bits = time | static_cast<uint64_t>(TimeCodeCheck(time)) << 48;
    for (int i = 0; i < 64; ++i) {
        const uint32_t colour = (bits >> i) & 1 ? 0xFFFFFFFF : 0xFF000000;
        // Bit i is drawn at column i % 8 and row i / 8: bit 9, for example, sits at column 1, row
        // 1.
        canvas.Fill(i % 8 * cell, i / 8 * cell, cell, cell, colour);
    }
}

uint64_t WallClockUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace demo
