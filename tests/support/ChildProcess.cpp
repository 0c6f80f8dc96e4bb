/*
 * Runs a program as a child with its standard input and output on pipes, in a process group of its
 * own. The constructor forks, wires the pipes and execs. writeLine and readLine then talk over the
 * pipes, and readLine keeps any bytes past a newline for its next call. The destructor closes
 * input, waits a bounded time for the exit, and then kills the whole group so that no grandchild
 * outlives the test. wait records a reap, so the destructor does not wait on the same child again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testproc {

using namespace std::chrono_literals;

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the exec'd program. dup2 gives fds 0 and 1
    // without that flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    mPid = fork();
    if (mPid == 0) {
        // setpgid is called in both parent and child, so the group exists whichever of them runs
        // first.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(args[0], args.data());
        // Reached only when exec fails; 127 is the exit code the child reports then.
        _exit(127);
    }
    // The parent closes the child's ends: EOF on mOut then comes when the child's side closes, and
    // closing mIn gives the child EOF.
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
    if (mPid < 0) throw std::runtime_error("fork failed");
    setpgid(mPid, mPid);
}

ChildProcess::~ChildProcess() {
    // Input is closed first, so a child that reads until EOF can exit within the wait below.
    closeInput();
    if (mOut >= 0) close(mOut);
    if (mPid > 0 && !mReaped) {
        if (wait(3s) < 0) {
            // A negative pid signals the whole group, not only the child.
            kill(-mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    if (mPid > 0) kill(-mPid, SIGKILL);  // anything the child left in its group
}

// Loops over partial writes. It returns false on the first failed write or a zero-byte write.
bool ChildProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(mIn, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput() {
    if (mIn >= 0) close(mIn);
    mIn = -1;
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line already in the buffer is returned before any read. For example, with "ab\ncd"
        // buffered, the line is "ab" and "cd" stays buffered.
        if (auto end = mBuffer.find('\n'); end != std::string::npos) {
            line = mBuffer.substr(0, end);
            mBuffer.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{mOut, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline check ends the
        // loop.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(mOut, chunk, sizeof chunk);
        // End of output or a read error gives false, and any partial last line stays in the
        // buffer.
        if (n <= 0) return false;
        mBuffer.append(chunk, static_cast<size_t>(n));
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(mPid, &status, WNOHANG);
        if (done == mPid) {
            mReaped = true;
            // 128 stands for any end other than a normal exit, such as death by a signal.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

}  // namespace testproc
