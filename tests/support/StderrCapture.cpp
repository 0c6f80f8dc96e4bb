#include "tests/support/StderrCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace testlog {

namespace {

std::mutex gMutex;
int gSaved = -1;   // the real standard error while capturing
int gCapture = -1; // where descriptor 2 points meanwhile

void EndLocked() {
    if (gSaved < 0) return;
    std::fflush(stderr);
    ::dup2(gSaved, STDERR_FILENO);
    ::close(gSaved);
    gSaved = -1;
}

}  // namespace

void BeginStderr() {
    std::lock_guard<std::mutex> lock(gMutex);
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
    std::string text;
    if (gCapture < 0) return text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(gCapture, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    ::close(gCapture);
    gCapture = -1;
    return text;
}

}  // namespace testlog
