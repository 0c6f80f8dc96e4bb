/*
 * Starts headless Chromium for browser tests. ChromiumFlags reads the flag file beside the support
 * code, skipping comments and blank lines. The Chromium constructor refuses to launch without
 * flags, makes a fresh profile folder, and runs the browser through a ChildProcess so that it gets
 * its own process group. The destructor ends the browser before it deletes the profile.
 */
#include "tests/support/Chromium.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <stdlib.h>

namespace testbrowser {

// Example: the line "  --foo \r" yields "--foo", because leading spaces and tabs are trimmed and
// so are trailing spaces, tabs and a CR. A file that cannot be opened yields no flags.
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

Chromium::Chromium(const std::string& url, const std::vector<std::string>& extraArgs) {
    // A browser without the namespace's flags would never connect, and the test would only
    // see a time-out much later.
    std::vector<std::string> flags = ChromiumFlags();
    if (flags.empty()) throw std::runtime_error("no Chromium flags in " QVR_TEST_SUPPORT_DIR "/chromium-flags.txt");
    // mkdtemp rewrites the X's in place, so the template must be a writable array rather than a
    // literal.
    char dir[] = "/tmp/qvr-chromium-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no folder for a Chromium profile");
    mProfile = dir;
    std::vector<std::string> argv{"/usr/lib/chromium/chromium", "--headless", "--user-data-dir=" + mProfile,
                                  "--remote-debugging-port=0"};
    // The flags come after the fixed arguments and before extraArgs, and the URL is always last.
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(url);
    mProcess = std::make_unique<testproc::ChildProcess>(argv);
}

Chromium::~Chromium() {
    // The browser writes into its profile until its process group has ended.
    mProcess.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mProfile, ignored);
}

std::unique_ptr<Chromium> LaunchChromium(const std::string& url, const std::vector<std::string>& extraArgs) {
    return std::make_unique<Chromium>(url, extraArgs);
}

}  // namespace testbrowser
