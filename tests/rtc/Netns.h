#pragma once

#include <gtest/gtest.h>

namespace rtctest {

// True inside the loopback-only namespace that NetnsMain.cpp sets up (it needs root).
bool InPrivateNetwork();

}  // namespace rtctest

// Tests that run ICE skip themselves outside the private namespace.
#define REQUIRE_PRIVATE_NETWORK()                                                        \
    do {                                                                                 \
        if (!rtctest::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)"; \
    } while (0)
