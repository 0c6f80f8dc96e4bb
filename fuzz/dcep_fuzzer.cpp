// A DCEP message comes from the peer: reading it must never crash, and an OPEN that
// reads must write back as the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtc/impl/Dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rtc::binary message(size);
    if (size > 0) std::memcpy(message.data(), data, size);
    (void)rtc::impl::dcep::messageType(message);
    if (auto open = rtc::impl::dcep::parseOpen(message)) {
        rtc::binary written = rtc::impl::dcep::encodeOpen(*open);
        if (written.size() > message.size() || std::memcmp(written.data(), message.data(), written.size()) != 0)
            std::abort();
    }
    return 0;
}
