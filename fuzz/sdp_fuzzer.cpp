// A remote description is outside input: reading it must never crash, and whatever is
// read must be written back as a description that reads again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    try {
        rtc::Description answer(sdp, rtc::Description::Type::Answer);
        for (int i = 0; i < answer.mediaCount(); ++i) (void)answer.media(i);
        for (const auto& candidate : answer.candidates()) (void)candidate.candidate();
        const std::string written = answer.generateSdp();
        rtc::Description again(written, rtc::Description::Type::Answer);
        if (again.generateSdp() != written) std::abort();
    } catch (const rtc::Error&) {
    }
    try {
        rtc::Candidate candidate(sdp, "0");
        rtc::Candidate again(candidate.candidate(), "0");
        if (!(again == candidate)) std::abort();
    } catch (const rtc::Error&) {
    }
    return 0;
}
