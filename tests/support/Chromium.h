#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace testbrowser {

// How long a test waits for the first thing a browser it has just launched must do (load
// its page, answer, connect): a second or two as a rule, far longer on a loaded machine.
constexpr std::chrono::seconds kLaunchWait{90};

// The flags of chromium-flags.txt beside this file, in order; empty when it cannot be read.
std::vector<std::string> ChromiumFlags();

// Headless Chromium on `url`, in a process group of its own, with the flags that a
// loopback-only namespace needs, `extraArgs`, and a fresh profile. Destroying it ends the
// browser and then removes its profile.
class Chromium {
public:
    Chromium(const std::string& url, const std::vector<std::string>& extraArgs);
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

private:
    std::string mProfile;
    std::unique_ptr<testproc::ChildProcess> mProcess;
};

std::unique_ptr<Chromium> LaunchChromium(const std::string& url, const std::vector<std::string>& extraArgs = {});

}  // namespace testbrowser
