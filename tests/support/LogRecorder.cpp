#include "tests/support/LogRecorder.h"

#include <mutex>
#include <string_view>
#include <utility>

namespace testlog {

struct LogRecorder::Lines {
    mutable std::mutex mutex;
    std::string text;
};

LogRecorder::LogRecorder() : lines(std::make_shared<Lines>()) {
    previous = qvrlog::SwapSink(std::make_shared<const qvrlog::Sink>([lines = lines](std::string_view text) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->text.append(text);
    }));
}

LogRecorder::~LogRecorder() { qvrlog::SwapSink(std::move(previous)); }

std::string LogRecorder::Take() {
    std::lock_guard<std::mutex> lock(lines->mutex);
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

}  // namespace testlog
