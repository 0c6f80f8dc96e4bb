// Test entry point that moves the process into a private network namespace with only
// loopback before any test runs, so ICE never reaches another address.
#include <gtest/gtest.h>

#include "tests/support/PrivateNetwork.h"

int main(int argc, char** argv) {
    testnet::EnterPrivateNetwork(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
