#pragma once

#include <chrono>

#include "rtc/impl/Init.h"
#include "tests/support/Wait.h"

namespace rtctest {

// Until the layer has let go of everything: no token held, every runtime thread joined.
// Past it no handler of the layer can run any more.
inline bool LayerStopped() {
    using rtc::impl::Init;
    return testwait::Until(std::chrono::seconds(10), [] { return Init::Instance().tokenCount() == 0; }) &&
           Init::Instance().waitCleanup(std::chrono::seconds(10));
}

}  // namespace rtctest
