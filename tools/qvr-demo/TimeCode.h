#pragma once

#include <cstdint>

#include "tools/qvr-demo/Canvas.h"

namespace demo {

// The time code in the top-left corner of every frame the demo draws, for a page to read
// back after decoding: 8 x 8 square cells, white for 1 and black for 0. Bit i sits in row
// i / 8, column i % 8. Bits 0-47 hold the low 48 bits of the wall-clock time in
// microseconds since the epoch, least significant first; bits 48-63 hold a check word,
// the three 16-bit parts of those 48 bits and 0x5A5A combined by exclusive or.
// Cells of 16 pixels keep every bit a flat block that survives lossy encoding.
constexpr int kTimeCodeCell = 16;
constexpr int kTimeCodeSide = 8 * kTimeCodeCell;

uint16_t TimeCodeCheck(uint64_t timeUs);
// Nothing is drawn on a picture too small to hold the code.
void DrawTimeCode(const Canvas& canvas, uint64_t wallClockUs, int cell = kTimeCodeCell);
uint64_t WallClockUs();

}  // namespace demo
