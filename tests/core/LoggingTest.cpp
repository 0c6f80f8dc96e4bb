// The host's log callback: registration, the refused data-channel send, and standard error
// when there is no callback.
#include <string>
#include <thread>

#include "tests/core/HostFixture.h"
#include "tests/support/StderrCapture.h"

namespace {

class Logging : public HostTest {};

TEST_F(Logging, RegisteredLineArrivesBeforeTheExportReturns) {
    qvr.SetLogCallback(&LogSink::Callback);
    const auto lines = LogSink::Take();  // no wait: it must be there already
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, "[QVR-C++] Log callback registered");
    EXPECT_EQ(lines[0].thread, std::this_thread::get_id());

    testlog::BeginStderr();
    qvr.SetLogCallback(nullptr);
    EXPECT_EQ(testlog::TakeStderr(), "");
    EXPECT_TRUE(LogSink::Take().empty());
}

TEST_F(Logging, RefusedDataChannelSendIsLoggedAtLevelOne) {
    // Clearing after registering drops the "Log callback registered" line, so each Take below sees
    // only what the send itself logged.
    qvr.SetLogCallback(&LogSink::Callback);
    LogSink::Clear();
    const struct {
        const char* data;
        int length;
        const char* line;  // nullptr: nothing logged
    } cases[] = {
        {nullptr, 5, nullptr},
        {"hello", 0, nullptr},
        {"hello", -1, nullptr},
        {"hello", 5, "[QVR-C++] SendDataChannelMessage REJECTED (len=5)"},
        {"a\0b\0c", 5, "[QVR-C++] SendDataChannelMessage REJECTED (len=5)"},
    };
    // Null data, zero and negative lengths are refused silently; any positive length logs one
    // line, and the length counts inner NUL bytes, as the fifth case's 5 shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_FALSE(qvr.SendDataChannelMessage(c.data, c.length));  // no channel is open
        const auto lines = LogSink::Take();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 1);
        EXPECT_EQ(lines[0].text, c.line);
    }
}

TEST_F(Logging, WithoutACallbackLinesGoToStandardErrorWithALineEnd) {
    // Registering and then clearing checks the fallback after a callback has existed, not only
    // before any; Clear removes the registration line from the sink.
    qvr.SetLogCallback(&LogSink::Callback);
    qvr.SetLogCallback(nullptr);
    LogSink::Clear();
    testlog::BeginStderr();
    EXPECT_FALSE(qvr.SendDataChannelMessage("x", 1));
    const std::string log = testlog::TakeStderr();
    // The match ends in "\n": standard error gets a line end that the text handed to the callback
    // does not carry.
    EXPECT_NE(log.find("[QVR-C++] SendDataChannelMessage REJECTED (len=1)\n"), std::string::npos) << log;
    EXPECT_TRUE(LogSink::Take().empty());
}

}  // namespace
