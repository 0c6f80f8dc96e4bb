#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/LoopbackPolicy.h"
#include "tests/signaling/LoopbackGrammar.h"

// Whatever the bytes, the rule lets through only texts that read as a loopback origin or host.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (IsLoopbackOrigin(text) && !loopbacktest::ReadsAsLoopbackOrigin(text)) std::abort();
    if (IsLoopbackHost(text) && !loopbacktest::ReadsAsLoopbackHost(text)) std::abort();
    return 0;
}
