#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::internal {

// A sequence parameter set NAL unit (header byte first, emulation prevention as written)
// rewritten so that decoders show only the top-left `width` x `height` of the coded
// picture; every other field stays as it was. 4:2:0 only, whose crop unit is 2 x 2 (ITU-T
// H.264 7.4.2.1.1), so both sizes must be even. False when the set cannot be read, is not
// 4:2:0, or is smaller than the size asked for.
bool CropSequenceParameterSet(const uint8_t* sps, size_t size, int width, int height, std::vector<uint8_t>& out);

}  // namespace vt::internal
