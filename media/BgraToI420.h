#pragma once

#include <cstdint>

// BGRA to I420 in limited-range BT.601 with integers only. Chroma is point-sampled: each
// U and V sample comes from the top-left pixel of its 2 x 2 block alone, so an odd last
// row or column still yields chroma (planes of ceil(width / 2) x ceil(height / 2)).
// Alpha is ignored.
void BgraToI420(const uint8_t* bgra, int stride, int width, int height,
                uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride);
