#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "log/Log.h"

namespace testlog {

// Takes the log lines of libQivara's subsystems in the place of standard error while it
// lives, then puts back whatever it replaced. Lines may arrive from any thread.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // What arrived since the last Take, in order; clears it.
    std::string Take();
    // What arrived since the last Take, kept.
    std::string Text() const;
    // Forgets what arrived so far.
    void Clear();
    // Waits, at most `timeout`, until what arrived since the last Take holds `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    struct Lines;
    // Shared with the sink, which a write still running after this recorder ends may use.
    std::shared_ptr<Lines> lines;
    std::shared_ptr<const qvrlog::Sink> previous;
};

}  // namespace testlog
