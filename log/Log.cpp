#include "log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace qvrlog {
namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;  // null: standard error
};

// Never destroyed: threads of the transport and the core's exit handler still log while
// the process ends.
State& Current() {
    static State* const state = new State();
    return *state;
}

}  // namespace

void Write(std::string_view text) noexcept {
    std::shared_ptr<const Sink> sink;
    {
        State& state = Current();
        std::lock_guard<std::mutex> lock(state.mutex);
        sink = state.sink;
    }
    if (sink == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    try {
        (*sink)(text);
    } catch (...) {
        // A sink that fails loses the line; the caller's path goes on.
    }
}

void Print(const char* format, ...) noexcept {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        va_end(again);
        Write(std::string_view(small, static_cast<size_t>(length)));
        return;
    }
    try {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
        va_end(again);
        Write(text);
    } catch (...) {
        va_end(again);
        Write(std::string_view(small, sizeof small - 1));
    }
}

std::shared_ptr<const Sink> SwapSink(std::shared_ptr<const Sink> sink) {
    State& state = Current();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::swap(state.sink, sink);
    return sink;
}

}  // namespace qvrlog
