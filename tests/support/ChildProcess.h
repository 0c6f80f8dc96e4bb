#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testproc {

// A child process with its standard input and output on pipes, in its own process group.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();  // ends the group and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool writeLine(const std::string& line);
    // One line of output without its end, or nothing on time-out or end of output.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);
    void closeInput();
    // Waits, bounded, for the exit; -1 on time-out.
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mBuffer;
    bool mReaped = false;
};

}  // namespace testproc
