// Test entry point that moves the process into a private network namespace with only
// loopback before any test runs, so ICE never reaches another address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/rtc/Netns.h"

namespace rtctest {

bool InPrivateNetwork() { return std::getenv("QVR_PRIVATE_NETNS") != nullptr; }

}  // namespace rtctest

int main(int argc, char** argv) {
    if (!rtctest::InPrivateNetwork() && geteuid() == 0) {
        setenv("QVR_PRIVATE_NETNS", "1", 1);
        std::vector<std::string> args{"unshare", "-n", "bash", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                      "/proc/self/exe"};
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0) args.back() = std::string(self, static_cast<size_t>(length));
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& arg : args) raw.push_back(arg.data());
        raw.push_back(nullptr);
        execvp("unshare", raw.data());
        std::perror("unshare");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
