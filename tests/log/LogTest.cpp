/*
 * Checks the process log in three ways. With no sink installed, lines reach descriptor 2 exactly
 * as formatted. A LogRecorder takes the lines over while it lives and hands back the earlier
 * destination when destroyed, also when nested. SwapSink can change the sink while writer threads
 * print, and each line still arrives whole in one sink.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/StderrCapture.h"

namespace {

// Standard error as the host sees it: the process's descriptor 2, captured for the time
// of `write`.
template <typename Write>
std::string OnStandardError(Write write) {
    testlog::BeginStderr();
    write();
    return testlog::TakeStderr();
}

TEST(Log, WithoutASinkLinesGoToStandardErrorAsFormatted) {
    // A 3000-character argument checks that a long formatted line still comes out whole.
    const std::string wide(3000, 'w');
    const std::string text = OnStandardError([&] {
        qvrlog::Print("[QVR] Server started on port %d\n", 8080);
        qvrlog::Write("[QVR-WebRTC] Audio track CLOSED\n");
        qvrlog::Print("[QVR-WebRTC] Browser answer SDP:\n%s\n", wide.c_str());
    });
    EXPECT_EQ(text, "[QVR] Server started on port 8080\n[QVR-WebRTC] Audio track CLOSED\n"
                    "[QVR-WebRTC] Browser answer SDP:\n" + wide + "\n");
}

TEST(Log, RecorderTakesTheLinesInsteadOfStandardErrorAndPutsBackWhatItReplaced) {
    std::string outer;
    const std::string onError = OnStandardError([&] {
        testlog::LogRecorder first;
        qvrlog::Print("one %d\n", 1);
        {
            testlog::LogRecorder second;
            qvrlog::Print("two %s\n", "2");
            EXPECT_EQ(second.Take(), "two 2\n");
            // Take empties the recorder, so a second call finds nothing.
            EXPECT_EQ(second.Take(), "");
        }
        // With the inner recorder destroyed, this line goes back to the outer one.
        qvrlog::Write("three\n");
        outer = first.Take();
    });
    EXPECT_EQ(outer, "one 1\nthree\n");
    // Both recorders were alive for every line, so nothing may have reached standard error. Once
    // both are gone, the next line goes there again.
    EXPECT_EQ(onError, "");
    EXPECT_EQ(OnStandardError([] { qvrlog::Write("back\n"); }), "back\n");
}

// Writers on several threads while sinks come and go: each line arrives whole in exactly
// one sink, also when a write began just before its sink was replaced.
TEST(Log, LinesOfManyThreadsArriveWholeWhileSinksChange) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    struct Kept {
        std::mutex mutex;
        std::string text;
    };
    std::vector<std::shared_ptr<Kept>> kept;
    // Each call installs a fresh sink that appends under its own mutex, because writer threads
    // call it concurrently. `kept` holds every sink's text for the check and is touched only by
    // this thread.
    auto install = [&kept] {
        auto into = std::make_shared<Kept>();
        kept.push_back(into);
        return qvrlog::SwapSink(std::make_shared<const qvrlog::Sink>([into](std::string_view text) {
            std::lock_guard<std::mutex> lock(into->mutex);
            into->text.append(text);
        }));
    };
    const auto before = install();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) qvrlog::Print("[T%d] line %05d of the writer\n", t, i);
        });
    for (int round = 0; round < 200; ++round) {
        install();
        std::this_thread::yield();
    }
    for (auto& writer : writers) writer.join();
    qvrlog::SwapSink(before);

    // Counting lines per writer over all sinks and reaching exactly kLines shows that no line was
    // lost or delivered twice.
    std::vector<int> next(kThreads, 0);
    for (const auto& into : kept) {
        std::lock_guard<std::mutex> lock(into->mutex);
        size_t at = 0;
        while (at < into->text.size()) {
            const size_t end = into->text.find('\n', at);
            ASSERT_NE(end, std::string::npos) << "a line was cut";
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(into->text.c_str() + at, "[T%d] line %d of the writer\n", &t, &i), 2);
            ASSERT_TRUE(t >= 0 && t < kThreads) << t;
            // Every line is 29 characters: t is one digit, and %05d pads each index below 2000 to
            // five. Any other span means pieces of lines were merged or split.
            ASSERT_EQ(end - at, std::string("[T0] line 00000 of the writer").size());
            ++next[static_cast<size_t>(t)];
            at = end + 1;
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "writer " << t;
}

}  // namespace
