/*
 * Writes plug-in log lines to standard error and formats objects and addresses for them;
 * LogException wraps Log and also catches anything thrown while its message is built, so Guarded's
 * handlers never throw.
 */
#include "webview/Log.h"

#include <cinttypes>
#include <cstdio>

#include "platform/Foundation.h"
#include "webview/ExportGuard.h"

namespace sollance {

void Log(const std::string& line) noexcept {
    // One write per line, so that lines of other threads of the host never cut into it.
    std::string text;
    try {
        text.reserve(line.size() + 1);
        text.append(line).push_back('\n');
    } catch (...) {
        std::fputs("Sollance: (a log line was lost: out of memory)\n", stderr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string Describe(const ns::Object* object) {
    return object ? object->Description() : "(null)";
}

void LogException(const std::string& prefix, const char* function, const std::string& reason) noexcept {
    try {
        Log(prefix + "Exception in " + function + ": " + reason);
    } catch (...) {
        std::fputs("Sollance: an exception was caught and could not be logged\n", stderr);
    }
}

std::string Pointer(const void* address) {
    char text[32];
    // 32 bytes hold "0x", the at most 16 hex digits of a 64-bit address and the terminator.
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
    return text;
}

}  // namespace sollance
