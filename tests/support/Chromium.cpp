#include "tests/support/Chromium.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace testbrowser {

std::vector<std::string> ChromiumFlags() {
    std::ifstream file(QVR_TEST_SUPPORT_DIR "/chromium-flags.txt");
    std::vector<std::string> flags;
    for (std::string line; std::getline(file, line);) {
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line[begin] == '#') continue;
        flags.push_back(line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin));
    }
    return flags;
}

std::unique_ptr<testproc::ChildProcess> LaunchChromium(const std::string& url, std::string& profile,
                                                       const std::vector<std::string>& extraArgs) {
    // A browser without the namespace's flags would never connect, and the test would only
    // see a time-out much later.
    std::vector<std::string> flags = ChromiumFlags();
    if (flags.empty()) throw std::runtime_error("no Chromium flags in " QVR_TEST_SUPPORT_DIR "/chromium-flags.txt");
    char dir[] = "/tmp/qvr-chromium-XXXXXX";
    profile = mkdtemp(dir) ? dir : "/tmp/qvr-chromium";
    std::vector<std::string> argv{"/usr/lib/chromium/chromium", "--headless", "--user-data-dir=" + profile,
                                  "--remote-debugging-port=0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(url);
    return std::make_unique<testproc::ChildProcess>(argv);
}

}  // namespace testbrowser
