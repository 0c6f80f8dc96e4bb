#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace testbrowser {

// The flags of chromium-flags.txt beside this file, in order; empty when it cannot be read.
std::vector<std::string> ChromiumFlags();

// Headless Chromium on `url`, in a process group of its own, with the flags that a
// loopback-only namespace needs, `extraArgs`, and a fresh profile whose folder is stored in
// `profile` for the caller to remove.
std::unique_ptr<testproc::ChildProcess> LaunchChromium(const std::string& url, std::string& profile,
                                                       const std::vector<std::string>& extraArgs = {});

}  // namespace testbrowser
