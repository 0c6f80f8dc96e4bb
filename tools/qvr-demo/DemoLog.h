#pragma once

#include <cstdarg>
#include <cstdio>

namespace demo {

// One line on standard output, written whole and flushed, so that lines from several
// threads never interleave and a reader of a pipe sees each line as it happens.
inline void WriteLine(const char* text) {
    std::FILE* out = stdout;
    flockfile(out);
    std::fputs(text, out);
    std::fputc('\n', out);
    std::fflush(out);
    funlockfile(out);
}

// A line of the demo's own, "[demo] " and the formatted text.
__attribute__((format(printf, 1, 2))) inline void Say(const char* format, ...) {
    char text[1024] = "[demo] ";
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + 7, sizeof text - 7, format, args);
    va_end(args);
    WriteLine(text);
}

}  // namespace demo
