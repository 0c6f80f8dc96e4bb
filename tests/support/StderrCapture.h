#pragma once

#include <chrono>
#include <string>

namespace testlog {

// What the process writes to standard error, descriptor 2, from BeginStderr to TakeStderr:
// all a host sees of the lines of a plug-in it loaded, which a test cannot reach inside.
// One capture at a time; a second BeginStderr restarts it.
void BeginStderr();
// Ends the capture, puts standard error back and returns what was written meanwhile.
std::string TakeStderr();
// Waits, at most `timeout`, until the capture running holds `text`; the capture goes on.
bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

}  // namespace testlog
