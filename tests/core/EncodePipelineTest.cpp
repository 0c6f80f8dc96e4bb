// The encode pipeline of one core with the real encoders: set-up, bit rates, key frames on
// the encoded output, codec changes, counters, and the lines it logs.
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/QivaraServer.h"
#include "platform/Desktop.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/support/H264Decoder.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/RawHttp.h"
#include "tests/support/SimulatedDesktop.h"
#include "tests/support/VideoFrames.h"

namespace {

using namespace std::chrono_literals;

class Pipeline : public testdesktop::DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        LogSink::Clear();
    }

    void Start(const char* codec = "h264") {
        {
            std::lock_guard<std::mutex> lock(server.settingsMutex);
            server.codecPreference = codec;
        }
        logs.Clear();
        const int port = server.Start(0);
        startLog = logs.Take();
        ASSERT_GT(port, 0);
        Tap();
    }

    // Records every output on its way to the core's handler.
    void Tap() {
        std::lock_guard<std::mutex> lock(server.encoderMutex);
        EncodedFrameCallback record = [this, keep = sink.Callback()](const EncodedFrame& frame) {
            keep(frame);
            server.HandleEncodedFrame(frame);
        };
        if (server.useVp8)
            SetVp8EncoderCallback(server.encoder.get(), std::move(record));
        else
            SetVideoEncoderCallback(server.encoder.get(), std::move(record));
    }

    // The outputs so far, once the encoder has delivered everything it holds.
    std::vector<FrameSink::Frame> Outputs() {
        {
            std::lock_guard<std::mutex> lock(server.encoderMutex);
            if (server.encoder) server.encoder->Flush();
        }
        return sink.Take();
    }

    static std::vector<size_t> KeyIndexes(const std::vector<FrameSink::Frame>& frames) {
        std::vector<size_t> keys;
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].keyframe) keys.push_back(i + 1);
        return keys;
    }

    void Capture(int width, int height, int index) {
        const auto pixels = SolidFrame(width, height, 40, 90, 160, index);
        ICaptureSource::FrameData frame;
        frame.data = pixels.data();
        frame.width = width;
        frame.height = height;
        frame.stride = width * 4;
        frame.timestampUs = index * 33333;
        server.HandleCapturedFrame(frame);
    }

    bool Push(int width, int height, int index) {
        const auto pixels = SolidFrame(width, height, 200, 60, 30, index);
        return server.PushFrame(pixels.data(), width, height, width * 4);
    }

    testlog::LogRecorder logs;
    // Declared before the core, so that it outlives the encoder outputs the core waits for.
    FrameSink sink;
    QivaraServer server;
    std::string startLog;
};

TEST_F(Pipeline, SetUpValuesAndBitRates) {
    Start();
    const struct {
        int w, h, fps;
        const char* line;
        int kbps;
    } cases[] = {
        {1280, 720, 30, "[QVR] Encoder init: 1280x720 @30fps bitrate=4000kbps (pixels=921600)\n", 4000},
        {1920, 1080, 30, "[QVR] Encoder init: 1920x1080 @30fps bitrate=6220kbps (pixels=2073600)\n", 6220},
        {3840, 2160, 30, "[QVR] Encoder init: 3840x2160 @30fps bitrate=10000kbps (pixels=8294400)\n", 10000},
        {320, 240, 15, "[QVR] Encoder init: 320x240 @15fps bitrate=4000kbps (pixels=76800)\n", 4000},
        {640, 360, 0, "[QVR] Encoder init: 640x360 @15fps bitrate=4000kbps (pixels=230400)\n", 4000},
        {640, 360, -30, "[QVR] Encoder init: 640x360 @15fps bitrate=4000kbps (pixels=230400)\n", 4000},
        {640, 360, INT_MAX, "[QVR] Encoder init: 640x360 @2147483647fps bitrate=10000kbps (pixels=230400)\n", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        server.captureFps = c.fps;
        server.encoderWidth = 0;  // as a stream start leaves it
        server.encodeCalls = 0;
        logs.Clear();
        Capture(c.w, c.h, 0);
        Capture(c.w, c.h, 1);
        const std::string log = logs.Take();
        EXPECT_EQ(CountOf(log, c.line), 1u) << log;
        EXPECT_EQ(CountOf(log, "[QVR] Encoder init:"), 1u);
        EXPECT_EQ(server.actualBitrateKbps.load(), c.kbps);
        EXPECT_EQ(server.encoderWidth.load(), c.w);
        EXPECT_EQ(server.encoderHeight.load(), c.h);
        EXPECT_EQ(server.captureWidth.load(), c.w);
        const auto outputs = Outputs();
        if (c.fps == INT_MAX) continue;  // the encoder may refuse such a rate; only the set-up matters
        EXPECT_EQ(KeyIndexes(outputs), (std::vector<size_t>{1, 2}));
    }
}

// VP8 makes no key frame of its own within these distances, so its output shows the
// cadence exactly.
TEST_F(Pipeline, KeyFrameCadenceOnTheEncodedOutput) {
    Start("vp8");
    ASSERT_TRUE(server.useVp8);
    const struct {
        int fps;
        int frames;
        std::vector<size_t> keys;
    } cases[] = {
        {30, 600, {1, 2, 60, 120, 300, 450, 600}},
        {0, 300, {1, 2, 30, 60, 150, 225, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        server.captureFps = c.fps;
        server.encoderWidth = 0;
        server.ResetStreamCounters();
        for (int i = 0; i < c.frames; ++i) Capture(64, 48, i);
        EXPECT_EQ(KeyIndexes(Outputs()), c.keys);
    }
}

// The H.264 service also makes key frames on its own interval; the cadence's are among them.
// Captured frames come at the frame rate, which the service keeps up with at this size: each
// is encoded before the next comes.
TEST_F(Pipeline, H264OutputHasTheCadenceKeyFrames) {
    Start();
    ASSERT_FALSE(server.useVp8);
    server.captureFps = 30;
    std::vector<FrameSink::Frame> outputs;
    for (int i = 0; i < 300; ++i) {
        Capture(64, 48, i);
        for (auto& frame : Outputs()) outputs.push_back(std::move(frame));
    }
    const auto keys = KeyIndexes(outputs);
    for (size_t n : {1, 2, 60, 120, 300}) EXPECT_NE(std::find(keys.begin(), keys.end(), n), keys.end()) << n;
}

TEST_F(Pipeline, SizeChangeSetsUpAgainAndAFailedSetUpWaitsForTheNextSize) {
    Start();
    server.captureFps = 30;
    logs.Clear();
    Capture(64, 48, 0);
    Capture(64, 48, 1);
    Capture(96, 64, 2);
    std::string log = logs.Take();
    EXPECT_EQ(CountOf(log, "[QVR] Encoder init: "), 2u) << log;
    EXPECT_EQ(CountOf(log, "[QVR] Encoder init: 96x64 @30fps bitrate=4000kbps (pixels=6144)\n"), 1u) << log;
    EXPECT_EQ(server.encodeCalls.load(), 3u);

    desktop::Faults faults;
    faults.compressionSessionCreateFails = true;
    desktop::SetFaults(faults);
    server.captureFps = 60;
    logs.Clear();
    for (int i = 0; i < 3; ++i) Capture(2560, 1440, i);
    log = logs.Take();
    EXPECT_EQ(CountOf(log, "[QVR-Encoder] VTCompressionSessionCreate failed"), 1u) << log;  // not retried
    EXPECT_EQ(server.encoderWidth.load(), 2560);
    EXPECT_EQ(server.encoderHeight.load(), 1440);
    EXPECT_EQ(server.actualBitrateKbps.load(), 10000);
    EXPECT_FALSE(server.EncoderInitialized());
    EXPECT_EQ(server.encodeCalls.load(), 3u);  // nothing more reached the encoder
    EXPECT_EQ(server.captureFrames.load(), 6u);
}

// Host frames smaller than one macroblock are accepted only because they come out: each
// pushed frame gives an access unit that decodes at the frame's own size (4:2:0 sides are
// even: an odd side loses its last pixel, a side of 1 shows it twice).
TEST_F(Pipeline, PushedFramesBelowOneMacroblockComeOutAtTheirSize) {
    Start();
    const struct {
        int w, h, shownW, shownH;
    } cases[] = {{1, 1, 2, 2}, {2, 2, 2, 2}, {15, 15, 14, 14}, {16, 2, 16, 2}, {3, 40, 2, 40}, {16, 16, 16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        testvideo::H264Decoder decoder;
        ASSERT_TRUE(decoder);
        const uint64_t callsBefore = server.encodeCalls.load();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(Push(c.w, c.h, i));
            const auto outputs = Outputs();
            ASSERT_EQ(outputs.size(), 1u) << "frame " << i;
            EXPECT_EQ(outputs[0].keyframe, i < 2);
            uint8_t* planes[3] = {};
            SBufferInfo info{};
            ASSERT_EQ(decoder->DecodeFrameNoDelay(outputs[0].bytes.data(), static_cast<int>(outputs[0].bytes.size()),
                                                  planes, &info),
                      dsErrorFree);
            ASSERT_EQ(info.iBufferStatus, 1);
            EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, c.shownW);
            EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, c.shownH);
        }
        EXPECT_EQ(server.encodeCalls.load() - callsBefore, 3u);
        EXPECT_EQ(server.encodeFails.load(), 0u);
    }
}

TEST_F(Pipeline, CodecChangeSetsTheNewEncoderUpForTheSameSize) {
    Start();
    server.SetLogCallback(&LogSink::Callback);
    ASSERT_TRUE(Push(64, 48, 0));
    EXPECT_EQ(Outputs().size(), 1u);
    {
        std::lock_guard<std::mutex> lock(server.settingsMutex);
        server.codecPreference = "vp8";
    }
    logs.Clear();
    server.ApplyCodecPreference();
    EXPECT_EQ(logs.Take(), "[QVR] Codec selected: VP8 (preference)\n");
    EXPECT_TRUE(server.useVp8);
    EXPECT_EQ(server.encoderWidth.load(), 0);
    Tap();
    ASSERT_TRUE(Push(64, 48, 1));
    EXPECT_EQ(LogSink::WaitFor("[QVR-Encoder] Init: 64x48 @15fps", 2, 0ms).size(), 2u);
    const auto outputs = Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    // A VP8 key frame: bit 0 of the first byte clear (RFC 6386, section 9.1).
    EXPECT_EQ(outputs[0].bytes.at(0) & 1, 0);
}

TEST_F(Pipeline, PushedFramesAfterEachSetUpAreKeyFrames) {
    Start("vp8");
    server.captureFps = 30;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Push(64, 48, i));
    for (int i = 5; i < 9; ++i) ASSERT_TRUE(Push(96, 48, i));
    // A resize asks for three; the set-up of the new size makes it two.
    server.forceKeyframeCount = 3;
    for (int i = 9; i < 13; ++i) ASSERT_TRUE(Push(128, 48, i));
    EXPECT_EQ(KeyIndexes(Outputs()), (std::vector<size_t>{1, 2, 6, 7, 10, 11}));
    EXPECT_EQ(server.forceKeyframeCount.load(), 0);
}

// A browser's resize request forces three key frames on the pushed frames that follow, of
// whatever size they are.
TEST_F(Pipeline, AResizeRequestForcesThreeKeyFrames) {
    Start("vp8");
    server.captureFps = 30;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Push(64, 48, i));
    testhttp::Connection c(server.GetBoundPort());
    testhttp::Response r;
    ASSERT_TRUE(c.Exchange("POST", "/stream/resize", r, R"({"width":64,"height":48,"dpr":1})"));
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"width\":64,\"height\":48}");
    EXPECT_EQ(server.forceKeyframeCount.load(), 3);
    for (int i = 5; i < 10; ++i) ASSERT_TRUE(Push(64, 48, i));
    EXPECT_EQ(KeyIndexes(Outputs()), (std::vector<size_t>{1, 2, 6, 7, 8}));
}

TEST_F(Pipeline, InactiveSessionCountsOutputsButSendsNothing) {
    Start("vp8");
    const auto pixels = SolidFrame(64, 48, 1, 2, 3);
    EXPECT_FALSE(server.PushFrame(pixels.data(), 64, 48, 64 * 4 - 1));  // refused: counts nothing
    EXPECT_EQ(server.captureFrames.load(), 0u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Push(64, 48, i));
    uint64_t bytes = 0;
    const auto outputs = Outputs();
    for (const auto& f : outputs) bytes += f.bytes.size();
    EXPECT_EQ(outputs.size(), 10u);
    EXPECT_EQ(server.captureFrames.load(), 10u);
    EXPECT_EQ(server.encodeCalls.load(), 10u);
    EXPECT_EQ(server.encodeFails.load(), 0u);
    EXPECT_EQ(server.nalUnits.load(), 10u);
    EXPECT_EQ(server.encodedBytes.load(), bytes);
    EXPECT_EQ(server.rtpSent.load(), 0u);
}

// The host's callback may call back into the core, so no line reaches it while the
// encoder lock is held: not the set-up line, nor the statistics line that VP8 output
// brings about inside Encode.
QivaraServer* gServer = nullptr;
std::atomic<int> gLinesUnderLock{0};

void CheckingCallback(int level, const char* text) {
    bool free = false;
    std::thread probe([&] {
        if (gServer->encoderMutex.try_lock()) {
            free = true;
            gServer->encoderMutex.unlock();
        }
    });
    probe.join();
    if (!free) ++gLinesUnderLock;
    LogSink::Callback(level, text);
}

TEST_F(Pipeline, LinesReachTheHostOutsideTheEncoderLock) {
    Start("vp8");
    gServer = &server;
    server.SetLogCallback(&CheckingCallback);
    server.captureFps = 30;
    // A second of output closes the first window; pushed until it does, within a bound.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        ASSERT_TRUE(Push(64, 48, i));
        if (!LogSink::WaitFor("[QVR-Stats] fps=", 1, 20ms).empty()) break;
    }
    const auto stats = LogSink::WaitFor("[QVR-Stats] fps=", 1, 0ms);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_NE(stats[0].find(" keyframes=2 drops=0(0.0%) size=64x48"), std::string::npos) << stats[0];
    EXPECT_EQ(LogSink::WaitFor("[QVR-Encoder] Init: 64x48", 1, 0ms).size(), 1u);
    EXPECT_EQ(gLinesUnderLock.load(), 0);
    server.SetLogCallback(nullptr);
}

TEST_F(Pipeline, StartEmptiesBothIceServerLists) {
    {
        std::lock_guard<std::mutex> lock(server.settingsMutex);
        server.configuredIceServers = {"stun:stun.example.org:3478"};
    }
    {
        std::lock_guard<std::mutex> lock(server.webrtc.sessionMutex);
        server.webrtc.iceServers = {"stun:stun.example.org:3478"};
    }
    Start();
    EXPECT_TRUE(server.configuredIceServers.empty());
    std::lock_guard<std::mutex> lock(server.webrtc.sessionMutex);
    EXPECT_TRUE(server.webrtc.iceServers.empty());
}

TEST_F(Pipeline, LogTextIsCutTo1023Bytes) {
    server.SetLogCallback(&LogSink::Callback);
    LogSink::Clear();
    const std::string long1(3000, 'x');
    server.Log(0, "%s", long1.c_str());
    server.Log(0, "%s", long1.substr(0, 1023).c_str());
    const auto lines = LogSink::Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, long1.substr(0, 1023));
    EXPECT_EQ(lines[1].text, long1.substr(0, 1023));
}

// Frames from the simulated desktop through a real capture, on the capture queue.
TEST_F(Pipeline, CapturedWindowIsEncoded) {
    Start();
    const cg::WindowID window = MovingWindow(desktop::CreateProcess("Zorvan"));
    server.captureFps = 30;
    const auto source = std::atomic_load(&server.capture);
    logs.Clear();
    ASSERT_TRUE(source->Start(window, 30, 320, 240, server.CapturedFrameCallback()));
    for (int i = 0; i < 500 && server.nalUnits < 10; ++i) std::this_thread::sleep_for(10ms);
    source->Stop();
    const std::string log = logs.Take();
    EXPECT_GE(server.nalUnits.load(), 10u);
    EXPECT_GE(server.captureFrames.load(), server.nalUnits.load());
    EXPECT_EQ(CountOf(log, "[QVR] Encoder init: 320x240 @30fps bitrate=4000kbps (pixels=76800)\n"), 1u) << log;
}

}  // namespace
