/*
 * Points descriptor 2 at an anonymous memory file and reads it back by offset. gSaved holds a copy
 * of the real standard error while a capture runs; gCapture outlives the redirection until
 * TakeStderr so its text can still be read. gMutex orders all three calls across threads.
 */
#include "tests/support/StderrCapture.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace testlog {

namespace {

std::mutex gMutex;
int gSaved = -1;   // the real standard error while capturing
int gCapture = -1; // where descriptor 2 points meanwhile

void EndLocked() {
    if (gSaved < 0) return;
    // Flushed first so text buffered by stdio lands in the capture, not in the restored stream.
    std::fflush(stderr);
    ::dup2(gSaved, STDERR_FILENO);
    ::close(gSaved);
    gSaved = -1;
}

std::string ReadLocked() {
    std::string text;
    if (gCapture < 0) return text;
    char buffer[4096];
    ssize_t n;
    // pread leaves the file offset, shared with descriptor 2, untouched, so later writes still
    // append.
    for (off_t at = 0; (n = ::pread(gCapture, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
}

}  // namespace

void BeginStderr() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Ends a running capture first, so the saved descriptor is the real standard error and not the
    // old memory file.
    EndLocked();
    if (gCapture >= 0) ::close(gCapture);
    gCapture = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    gSaved = ::dup(STDERR_FILENO);
    if (gCapture < 0 || gSaved < 0) std::abort();
    std::fflush(stderr);
    ::dup2(gCapture, STDERR_FILENO);
}

std::string TakeStderr() {
    std::lock_guard<std::mutex> lock(gMutex);
    EndLocked();
    std::string text = ReadLocked();
    if (gCapture >= 0) ::close(gCapture);
    gCapture = -1;
    return text;
}

bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            std::fflush(stderr);
            // Flushes buffered stdio text, then searches the whole capture each time.
            if (ReadLocked().find(text) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testlog
