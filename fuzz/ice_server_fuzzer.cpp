// ICE server URLs arrive from the browser (POST /ice-servers): every text either parses
// or is refused with an error.
#include <cstdint>
#include <string>

#include "rtc/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        rtc::IceServer server(std::string(reinterpret_cast<const char*>(data), size));
        (void)server;
    } catch (const rtc::Error&) {
    }
    return 0;
}
