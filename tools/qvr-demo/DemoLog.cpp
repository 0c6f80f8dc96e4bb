/*
 * Routes the demo's lines between the terminal and a log file by redirecting descriptor 2. Open
 * points standard error at the file, or in verbose mode at a pipe whose reader thread copies each
 * chunk to the file and to standard output. Close moves the file back onto descriptor 2, which
 * ends the pipe and lets that thread finish. The free functions pick their target from the shared
 * atomic mode, so a line reaches the terminal once.
 */
#include "tools/qvr-demo/DemoLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace demo {

namespace {

enum Mode { kTerminal, kLogFile, kVerbose };

// Set while only the main thread runs; read by every thread that logs.
std::atomic<int> mode{kTerminal};
// The open log's descriptor, or -1; Complain writes to it directly rather than through descriptor
// 2.
std::atomic<int> logFile{-1};
std::atomic<int> terminalError{STDERR_FILENO};

// Loops over partial writes and retries after EINTR; any other failure, or a write of zero bytes,
// drops the rest silently.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The whole line in one piece, so that one write carries it and lines of several threads
// never cut into each other.
struct Line {
    char text[1024];
    size_t size = 0;

    Line(const char* prefix, const char* format, va_list args) {
        const int used = std::snprintf(text, sizeof text, "%s", prefix);
        // One byte is held back for the newline. A line that is too long is cut: its size is
        // capped at 1022, and the newline lands on index 1022, where the terminator was, giving
        // 1023 bytes.
        const int more = std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used) - 1, format, args);
        size = static_cast<size_t>(used) + static_cast<size_t>(std::max(0, more));
        size = std::min(size, sizeof text - 2);
        text[size++] = '\n';
    }
};

void ToLog(const Line& line) {
    WriteAll(STDERR_FILENO, line.text, line.size);
}

// The log's lines are on the terminal too until the log is open.
__attribute__((format(printf, 2, 3))) void Noted(const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Line line(prefix, format, args);
    va_end(args);
    // Standard output while no log is open; afterwards standard error, which is then the file or,
    // in verbose mode, the pipe that is echoed to the terminal.
    WriteAll(mode == kTerminal ? STDOUT_FILENO : STDERR_FILENO, line.text, line.size);
}

}  // namespace

bool DemoLog::Open(const std::string& path, bool verbose, std::string& error) {
    file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        error = std::strerror(errno);
        return false;
    }
    int writeEnd = file;
    int ends[2] = {-1, -1};
    if (verbose) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            close(file);
            file = -1;
            return false;
        }
        pipeRead = ends[0];
        writeEnd = ends[1];
    }
    terminalError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(writeEnd, STDERR_FILENO);
    if (verbose) {
        // Descriptor 2 is now the pipe's only write end, so moving it away in Close is what gives
        // the copier its end of file.
        close(ends[1]);
        copier = std::thread([this] { Copy(pipeRead); });
    }
    logFile = file;
    mode = verbose ? kVerbose : kLogFile;
    return true;
}

void DemoLog::Close() {
    if (file < 0) return;
    mode = kTerminal;
    // The pipe's last write end goes: the copier reads to its end and stops.
    dup2(file, STDERR_FILENO);
    if (copier.joinable()) copier.join();
    if (pipeRead >= 0) close(pipeRead);
    pipeRead = -1;
    logFile = -1;
    close(file);
    file = -1;
}

void DemoLog::Copy(int from) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        WriteAll(file, buffer, static_cast<size_t>(n));
        WriteAll(STDOUT_FILENO, buffer, static_cast<size_t>(n));
    }
}

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Line line("[demo] ", format, args);
    va_end(args);
    // In verbose mode the copier already echoes the log to standard output, so writing there as
    // well would show the line twice.
    if (mode != kVerbose) WriteAll(STDOUT_FILENO, line.text, line.size);
    if (mode != kTerminal) ToLog(line);
}

void Note(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Noted("[demo] ", "%s", text);
}

void LibraryLine(const char* text) {
    Noted("", "%s", text);
}

void Complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Line line("qvr-demo: ", format, args);
    va_end(args);
    // The saved terminal descriptor, not descriptor 2, which in verbose mode would also echo the
    // line through the pipe a second time.
    WriteAll(terminalError, line.text, line.size);
    const int log = logFile;
    if (log >= 0) WriteAll(log, line.text, line.size);
}

}  // namespace demo
