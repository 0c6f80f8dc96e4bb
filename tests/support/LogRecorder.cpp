/*
 * Redirects the log sink into a buffer for the lifetime of the recorder, then puts back the sink
 * it replaced. The buffer sits in a shared Lines object that the sink lambda also holds, so a
 * write already in progress when the recorder ends still has a live buffer. Every access takes
 * Lines' mutex, and each append wakes WaitFor.
 */
#include "tests/support/LogRecorder.h"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

namespace testlog {

struct LogRecorder::Lines {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::string text;
};

LogRecorder::LogRecorder() : lines(std::make_shared<Lines>()) {
    // The lambda holds its own copy of the shared_ptr, which keeps Lines alive for as long as the
    // sink exists.
    previous = qvrlog::SwapSink(std::make_shared<const qvrlog::Sink>([lines = lines](std::string_view text) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->text.append(text);
        lines->arrived.notify_all();
    }));
}

LogRecorder::~LogRecorder() { qvrlog::SwapSink(std::move(previous)); }

std::string LogRecorder::Take() {
    std::lock_guard<std::mutex> lock(lines->mutex);
    // Reads and empties the buffer under one lock, so no line can arrive between the read and the
    // clear and be lost.
    return std::exchange(lines->text, std::string());
}

std::string LogRecorder::Text() const {
    std::lock_guard<std::mutex> lock(lines->mutex);
    return lines->text;
}

void LogRecorder::Clear() {
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->text.clear();
}

bool LogRecorder::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(lines->mutex);
    // The predicate is checked again on each append; the call returns false if the text has not
    // arrived by the timeout.
    return lines->arrived.wait_for(lock, timeout, [&] { return lines->text.find(text) != std::string::npos; });
}

}  // namespace testlog
