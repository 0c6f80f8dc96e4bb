#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Desktop.h"

// What the host's log callback received; the callback is a plain function, as the host's is.
class LogSink {
public:
    struct Line {
        int level;
        std::string text;
        std::thread::id thread;
    };

    static void Callback(int level, const char* text) {
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().push_back({level, text, std::this_thread::get_id()});
        }
        Changed().notify_all();
    }
    static std::vector<Line> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        return std::move(Lines());
    }
    static void Clear() { Take(); }
    // The texts received so far that begin with `prefix`, waiting (bounded) for at least `count`.
    static std::vector<std::string> WaitFor(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(Mutex());
        std::vector<std::string> found;
        Changed().wait_for(lock, timeout, [&] {
            found.clear();
            for (const Line& line : Lines())
                if (line.text.rfind(prefix, 0) == 0) found.push_back(line.text);
            return found.size() >= count;
        });
        return found;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::condition_variable& Changed() {
        static std::condition_variable changed;
        return changed;
    }
    static std::vector<Line>& Lines() {
        static std::vector<Line> lines;
        return lines;
    }
};

inline size_t CountOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A 320 x 240 window of process `pid` on the simulated desktop whose picture moves with time.
inline cg::WindowID MovingWindow(int32_t pid) {
    desktop::WindowSpec spec;
    spec.pid = pid;
    spec.title = "Scene";
    spec.bounds = cg::RectMake(0, 0, 320, 240);
    spec.content.draw = std::make_shared<const desktop::DrawFunction>(
        [](uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int64_t timeUs) {
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    uint8_t* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * 4;
                    p[0] = static_cast<uint8_t>(x + timeUs / 5000);
                    p[1] = static_cast<uint8_t>(y + timeUs / 7000);
                    p[2] = 90;
                    p[3] = 255;
                }
        });
    return desktop::CreateWindow(spec);
}

// A window of process `pid` on the simulated desktop that shows one colour.
inline cg::WindowID PictureWindow(int32_t pid, const std::string& title, int x, int y, int w, int h,
                                  uint32_t argb = 0xFF406080) {
    desktop::WindowSpec spec;
    spec.pid = pid;
    spec.title = title;
    spec.bounds = cg::RectMake(x, y, w, h);
    spec.content.picture = desktop::Picture::Filled(w, h, argb);
    return desktop::CreateWindow(spec);
}
