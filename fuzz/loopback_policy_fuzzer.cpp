#include <cstdint>
#include <string_view>

#include "signaling/LoopbackPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)IsLoopbackOrigin(text);
    (void)IsLoopbackHost(text);
    return 0;
}
