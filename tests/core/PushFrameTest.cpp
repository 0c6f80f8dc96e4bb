// Host-rendered frames through QVR_PushFrame: what is refused, the encoder set-up line that
// reaches the host's callback, and the codec the start chose.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/HostFixture.h"
#include "tests/support/StderrCapture.h"

namespace {

// A frame in a buffer of exactly height x stride bytes, so that reading past it is caught.
std::unique_ptr<uint8_t[]> Frame(int height, int stride, uint8_t fill = 0x80) {
    auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(height) * static_cast<size_t>(stride));
    std::fill_n(bytes.get(), static_cast<size_t>(height) * static_cast<size_t>(stride), fill);
    return bytes;
}

class PushFrame : public HostTest {};

// In a process of its own, whatever ran before in this one: once a server has started, the
// core keeps an encoder for good.
TEST_F(PushFrame, BeforeAnyStartThereIsNoEncoder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    EXPECT_EXIT(
        {
            int status = 0;
            for (int i = 0; i < 2; ++i) {
                auto frame = Frame(16, 64);
                testlog::BeginStderr();
                const bool pushed = qvr.PushFrame(frame.get(), 16, 16, 64);
                const std::string log = testlog::TakeStderr();
                if (pushed || CountOf(log, "[QVR] No video encoder available!\n") != 1) {
                    std::fprintf(stderr, "push %d: %s\n%s", i, pushed ? "taken" : "refused", log.c_str());
                    status = 1;
                }
            }
            std::fflush(stderr);
            std::_Exit(status);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PushFrame, RefusedFramesAreNotEncoded) {
    ASSERT_GT(StartServer(0), 0);
    qvr.SetLogCallback(&LogSink::Callback);
    LogSink::Clear();
    auto frame = Frame(64, 256);
    const struct {
        const uint8_t* pixels;
        int width, height, stride;
    } refused[] = {
        {nullptr, 64, 64, 256},     {frame.get(), 0, 64, 256},  {frame.get(), 64, 0, 256},
        {frame.get(), -64, 64, 256}, {frame.get(), 64, -1, 256}, {frame.get(), 64, 64, 0},
        {frame.get(), 64, 64, -256},
        // Rows shorter than their pixels: the encoder would read past the last row.
        {frame.get(), 64, 64, 255}, {frame.get(), 64, 64, 4},
        // 4 x width overflows an int.
        {frame.get(), 0x40000001, 1, 256},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(qvr.PushFrame(r.pixels, r.width, r.height, r.stride)) << r.width << "x" << r.height << "/" << r.stride;
    EXPECT_TRUE(LogSink::Take().empty());  // nothing reached the encoder's set-up
    EXPECT_TRUE(qvr.PushFrame(frame.get(), 64, 64, 256));
    EXPECT_TRUE(qvr.PushFrame(frame.get(), 60, 64, 256));  // a wider stride is fine
}

TEST_F(PushFrame, SetUpLineReachesTheHostAtTheDefaultRate) {
    ASSERT_GT(StartServer(0), 0);
    qvr.SetLogCallback(&LogSink::Callback);
    auto frame = Frame(240, 320 * 4);
    EXPECT_TRUE(qvr.PushFrame(frame.get(), 320, 240, 320 * 4));
    EXPECT_TRUE(qvr.PushFrame(frame.get(), 320, 240, 320 * 4));
    const auto lines = LogSink::WaitFor("[QVR-Encoder] Init:", 1, std::chrono::seconds(0));
    ASSERT_EQ(lines.size(), 1u);
    // No stream asked for a rate, so the default 15 applies.
    EXPECT_EQ(lines[0], "[QVR-Encoder] Init: 320x240 @15fps bitrate=4000kbps (base=4000kbps, pixels=76800)");
}

TEST_F(PushFrame, CodecFallsBackWhenH264IsSwitchedOff) {
    desktop::Faults faults;
    faults.compressionSessionCreateFails = true;
    desktop::SetFaults(faults);
    testlog::BeginStderr();
    ASSERT_GT(StartServer(0), 0);
    const std::string log = testlog::TakeStderr();
    const char* lines[] = {"[QVR] H.264 HW encoder unavailable\n", "[QVR] VP8 software encoder available\n",
                           "[QVR] Codec selected: VP8 (fallback, H.264 unavailable)\n"};
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << log;
        at = found;
    }
    EXPECT_EQ(log.find("[QVR] H.264 HW encoder available"), std::string::npos);
    auto frame = Frame(64, 256);
    EXPECT_TRUE(qvr.PushFrame(frame.get(), 64, 64, 256));  // VP8 encodes it
}

}  // namespace
