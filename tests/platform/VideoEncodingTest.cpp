/*
 * Tests an H.264 compression-session layer on a simulated desktop, using only its public calls. A
 * Session wrapper creates and configures a session. Its output function OnOutput copies each
 * output's status, flags, key-frame state, timestamp, parameter sets and NAL units into a
 * Collector under the Collector's mutex. Tests read those copies after CompleteFrames has drained
 * the session. Decode checks rebuild an Annex B stream from each Output, decode it with one
 * decoder in submission order, and compare the luma against the source picture converted by
 * libyuv. Further tests cover real-time dropping, invalidation, ending a session from its own
 * output function, creation failures, the control API's session record and pixel buffers over
 * caller memory.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include "platform/Desktop.h"
#include "platform/Dispatch.h"
#include "platform/VideoEncoding.h"
#include "tests/support/H264Decoder.h"
#include "tests/support/Latch.h"
#include "tests/support/SimulatedDesktop.h"

namespace {

// What one output of a session carried, read through the public calls only.
struct Output {
    cf::Status status = 0;
    // Only RealTimeSessionKeepsOnlyTheNewestWaitingFrame reads these, to look for the
    // dropped-frame bit.
    vt::EncodeInfoFlags flags = 0;
    bool hasSample = false;
    bool keyFrame = false;
    double seconds = 0;
    // Copied out of the sample's format description, one vector per set, in the index order the
    // description reports.
    std::vector<std::vector<uint8_t>> parameterSets;
    // Payloads with their 4-byte length prefixes removed; ExpectDecodesTo puts start codes in
    // front of them again.
    std::vector<std::vector<uint8_t>> nalUnits;
    // The thread that ran the output function; the first test expects it to differ from the test's
    // own thread.
    std::thread::id thread;
};

// Shared by the test thread and the session's output thread. The outputs vector is only touched
// under the mutex, while the two flags are atomics so they can be read without it.
struct Collector {
    std::mutex mutex;
    std::vector<Output> outputs;
    // Set by a test after it has invalidated the session; any output arriving while this is true
    // counts in lateOutputs.
    std::atomic<bool> closed{false};
    std::atomic<int> lateOutputs{0};
    // When set, the first output opens `holding` and keeps the session's thread inside the
    // output function until `released` opens (or 10 s).
    bool holdFirst = false;
    // holding tells the test that the output thread is parked inside OnOutput, and released lets
    // it go.
    Latch holding, released;
};

// Reads 4-byte big-endian lengths, each followed by that many bytes. Example: 00 00 00 02 AA BB 00
// 00 00 01 CC gives {AA BB} and {CC}, leaving at == 11 == size.
std::vector<std::vector<uint8_t>> SplitLengthPrefixed(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> units;
    size_t at = 0;
    while (at + 4 <= size) {
        const size_t length = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 |
                              size_t(data[at + 2]) << 8 | size_t(data[at + 3]);
        // A zero length, or a unit running past the end, stops parsing and leaves at short of
        // size, so the check below fails. A tail shorter than 4 bytes fails the same way.
        if (length == 0 || at + 4 + length > size) break;
        units.emplace_back(data + at + 4, data + at + 4 + length);
        at += 4 + length;
    }
    EXPECT_EQ(at, size) << "length prefixes must cover the sample exactly";
    return units;
}

// Everything is read from the sample inside the callback and copied by value, so an Output stays
// valid after the sample is gone.
void OnOutput(void* refCon, void*, cf::Status status, vt::EncodeInfoFlags flags, cm::SampleBufferRef sample) {
    auto* collector = static_cast<Collector*>(refCon);
    // Counted before anything else, so a late output is seen even if the sample is null.
    if (collector->closed) ++collector->lateOutputs;
    Output out;
    out.status = status;
    out.flags = flags;
    out.thread = std::this_thread::get_id();
    out.hasSample = sample != nullptr;
    if (sample != nullptr) {
        cf::ArrayRef attachments = cm::SampleBufferGetSampleAttachmentsArray(sample, false);
        // Only the first sample's attachments are read. A missing dictionary counts as not a key
        // frame; otherwise a frame is key when the NotSync key is absent.
        cf::DictionaryRef first = cf::AsDictionary(cf::ArrayGetValueAtIndex(attachments, 0));
        out.keyFrame =
            first != nullptr && cf::DictionaryGetValue(first, cm::kSampleAttachmentKeyNotSync) == nullptr;
        out.seconds = cm::TimeGetSeconds(cm::SampleBufferGetPresentationTimeStamp(sample));
        size_t count = 0;
        cm::FormatDescriptionRef format = cm::SampleBufferGetFormatDescription(sample);
        int headerLength = 0;
        // Index 0 with null data pointers asks only for the set count and the NAL header length. A
        // length of 4 must match the prefixes SplitLengthPrefixed reads.
        EXPECT_EQ(cm::VideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count,
                                                                       &headerLength),
                  cf::kStatusOk);
        EXPECT_EQ(headerLength, 4);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* set = nullptr;
            size_t size = 0;
            EXPECT_EQ(cm::VideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &size, nullptr,
                                                                           nullptr),
                      cf::kStatusOk);
            out.parameterSets.emplace_back(set, set + size);
        }
        const uint8_t* bytes = nullptr;
        size_t total = 0, contiguous = 0;
        cm::BlockBufferRef block = cm::SampleBufferGetDataBuffer(sample);
        // Equal contiguous and total lengths mean one pointer covers the whole sample, which
        // SplitLengthPrefixed needs.
        EXPECT_EQ(cm::BlockBufferGetDataPointer(block, 0, &contiguous, &total, &bytes), cf::kStatusOk);
        EXPECT_EQ(contiguous, total);
        out.nalUnits = SplitLengthPrefixed(bytes, total);
    }
    // The lock covers only the push, so the parsing above never blocks a test thread reading
    // outputs.
    std::unique_lock<std::mutex> lock(collector->mutex);
    collector->outputs.push_back(std::move(out));
    if (collector->holdFirst && collector->outputs.size() == 1) {
        // Unlocking before parking lets the test thread take the mutex while this thread waits on
        // released.
        lock.unlock();
        collector->holding.Open();
        collector->released.Wait();
    }
}

// A picture with edges and colours, different for every frame.
std::vector<uint8_t> TestPicture(int width, int height, int stride, int frame) {
    // Rows are stride bytes apart; padding bytes past width*4 stay 0. The box is centred at x = 40
    // + 3*frame, so frame 2 covers x 17..75 and rows within 29 of height/2. Bytes are written in
    // B, G, R, A order.
    std::vector<uint8_t> bgra(size_t(stride) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[size_t(y) * stride + size_t(x) * 4];
            const bool box = std::abs(x - (40 + frame * 3)) < 30 && std::abs(y - height / 2) < 30;
            p[0] = uint8_t(box ? 40 : (x * 255) / width);
            p[1] = uint8_t(box ? 200 : (y * 255) / height);
            p[2] = uint8_t(box ? 220 : 128);
            p[3] = 255;
        }
    }
    return bgra;
}

// Returns a new buffer that the caller must release. Rows are copied one at a time because the
// buffer's own bytes per row may differ from stride. The base address is only readable while
// locked, as PixelBuffersHaveTheirOwnStrideAndNeedALock shows.
cv::PixelBufferRef MakeBuffer(const std::vector<uint8_t>& bgra, int width, int height, int stride) {
    cv::PixelBufferRef buffer = nullptr;
    EXPECT_EQ(cv::PixelBufferCreate(width, height, cv::kPixelFormat32BGRA, nullptr, &buffer), cf::kStatusOk);
    EXPECT_EQ(cv::PixelBufferLockBaseAddress(buffer, 0), cf::kStatusOk);
    uint8_t* base = cv::PixelBufferGetBaseAddress(buffer);
    const size_t rowBytes = cv::PixelBufferGetBytesPerRow(buffer);
    for (int y = 0; y < height; ++y)
        std::memcpy(base + y * rowBytes, &bgra[size_t(y) * stride], size_t(width) * 4);
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(buffer, 0), cf::kStatusOk);
    return buffer;
}

// The collector's address is the session's refCon. Collector holds a std::mutex, so Session can't
// be copied or moved, which keeps that pointer valid for the session's life.
class Session {
public:
    // A real-time session drops frames to keep pace with its caller; the others keep all.
    Session(int width, int height, int fps, int keyInterval, bool realTime = false) : width_(width), height_(height) {
        // Asks the session for 32BGRA source buffers, matching what MakeBuffer creates.
        cf::MutableDictionaryRef attributes = cf::DictionaryCreateMutable();
        cf::NumberRef format = cf::NumberCreateSInt32(int32_t(cv::kPixelFormat32BGRA));
        cf::DictionarySetValue(attributes, cv::kPixelBufferPixelFormatTypeKey, format);
        cf::Release(format);
        // A failed create leaves session_ null and the constructor returns early; each test checks
        // session_ before use, and status_ keeps the create result.
        status_ = vt::CompressionSessionCreate(width, height, vt::kCodecTypeH264, nullptr, attributes,
                                               OnOutput, &collector, &session_);
        cf::Release(attributes);
        if (session_ == nullptr) return;
        // set releases each value once it is handed over, which balances the NumberCreate calls
        // below.
        const auto set = [&](const char* key, cf::TypeRef value) {
            EXPECT_EQ(vt::SessionSetProperty(session_, key, value), cf::kStatusOk) << key;
            cf::Release(value);
        };
        set(vt::kPropertyKeyRealTime, realTime ? cf::kBooleanTrue : cf::kBooleanFalse);
        set(vt::kPropertyKeyProfileLevel, vt::kProfileLevelH264ConstrainedBaselineAutoLevel);
        set(vt::kPropertyKeyAllowFrameReordering, cf::kBooleanFalse);
        set(vt::kPropertyKeyAverageBitRate, cf::NumberCreateSInt32(2000 * 1000));
        set(vt::kPropertyKeyMaxKeyFrameInterval, cf::NumberCreateSInt32(keyInterval));
        set(vt::kPropertyKeyExpectedFrameRate, cf::NumberCreateFloat32(float(fps)));
        EXPECT_EQ(vt::CompressionSessionPrepareToEncodeFrames(session_), cf::kStatusOk);
    }
    ~Session() {
        if (session_ == nullptr) return;
        // Invalidate comes before Release, so outputs have stopped before the Collector member is
        // destroyed after this body.
        vt::CompressionSessionInvalidate(session_);
        cf::Release(session_);
    }

    // Every output, once every frame has been delivered.
    std::vector<Output> CompleteAll() {
        // An invalid time completes every pending frame. The outputs are then copied out under the
        // lock.
        EXPECT_EQ(vt::CompressionSessionCompleteFrames(session_, cm::kTimeInvalid), cf::kStatusOk);
        std::lock_guard<std::mutex> lock(collector.mutex);
        return collector.outputs;
    }

    // bgra may have a wider stride than width*4; MakeBuffer repacks it. us is a timestamp in
    // microseconds (timescale 1,000,000). Returns EncodeFrame's status without checking it.
    cf::Status Encode(const std::vector<uint8_t>& bgra, int stride, int64_t us, bool forceKey) {
        cv::PixelBufferRef buffer = MakeBuffer(bgra, width_, height_, stride);
        cf::MutableDictionaryRef options = nullptr;
        if (forceKey) {
            // The force-key option is only attached when asked for; otherwise options stays null.
            options = cf::DictionaryCreateMutable();
            cf::DictionarySetValue(options, vt::kEncodeFrameOptionKeyForceKeyFrame, cf::kBooleanTrue);
        }
        const cf::Status status = vt::CompressionSessionEncodeFrame(
            session_, buffer, cm::TimeMake(us, 1000000), cm::kTimeInvalid, options, nullptr, nullptr);
        cf::Release(options);
        cv::PixelBufferRelease(buffer);
        return status;
    }

    // Left public so tests can call session functions directly and inspect the collector.
    vt::CompressionSessionRef session_ = nullptr;
    cf::Status status_ = 0;
    Collector collector;

private:
    int width_;
    int height_;
};

// Mean absolute difference of two I420 luma planes.
double LumaDifference(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
    // Example: two pixels differing by 1 and 3 give 2.0. Callers accept a mean below 3.0.
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) sum += std::abs(int(a[y * strideA + x]) - int(b[y * strideB + x]));
    return sum / (double(width) * height);
}

// Decodes one output (parameter sets first on key frames) and compares it with the BGRA
// picture it was made from.
void ExpectDecodesTo(ISVCDecoder* decoder, const Output& out, const std::vector<uint8_t>& bgra, int stride,
                     int width, int height) {
    // Each NAL gets a 4-byte Annex B start code. Parameter sets go in only before key frames, so
    // later frames decode only if the same decoder saw the earlier key frame, in order.
    std::vector<uint8_t> annexB;
    const auto append = [&](const std::vector<uint8_t>& nal) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), nal.begin(), nal.end());
    };
    if (out.keyFrame)
        for (const auto& set : out.parameterSets) append(set);
    for (const auto& nal : out.nalUnits) append(nal);
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    // DecodeFrameNoDelay returns the picture for this input at once, with planes pointing into the
    // decoder's own buffers.
    ASSERT_EQ(decoder->DecodeFrameNoDelay(annexB.data(), int(annexB.size()), planes, &info), dsErrorFree);
    // A buffer status of 1 means a decoded picture came out.
    ASSERT_EQ(info.iBufferStatus, 1);
    // 4:2:0 pictures have even sides (ITU-T H.264 7.4.2.1.1, CropUnitX/Y = 2); a side of 1
    // shows its pixel twice.
    const int shownWidth = std::max(width & ~1, 2), shownHeight = std::max(height & ~1, 2);
    ASSERT_EQ(info.UsrData.sSystemBuffer.iWidth, shownWidth);
    ASSERT_EQ(info.UsrData.sSystemBuffer.iHeight, shownHeight);
    // Chroma sizes round up; a width of 321 gives chroma rows of 161.
    std::vector<uint8_t> y(size_t(width) * height), u((width + 1) / 2 * size_t((height + 1) / 2)), v(u.size());
    libyuv::ARGBToI420(bgra.data(), stride, y.data(), width, u.data(), (width + 1) / 2, v.data(), (width + 1) / 2,
                       width, height);
    // Only the overlap of the two sizes is compared. For 1x1 that is 1x1; for 321x181 it is
    // 320x180.
    EXPECT_LT(LumaDifference(planes[0], info.UsrData.sSystemBuffer.iStride[0], y.data(), width,
                             std::min(width, shownWidth), std::min(height, shownHeight)),
              3.0);
}

class VideoEncodingTest : public testdesktop::DesktopTest {};

// Sizes below one macroblock too: the session pads them and crops the padding off. A large
// picture comes in several slices, encoded side by side on a machine with more than one core.
TEST_F(VideoEncodingTest, OutputDecodesToTheInputWithParameterSetsOnKeyFrames) {
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{320, 240}, Case{321, 181}, Case{1, 1}, Case{2, 2}, Case{15, 15}, Case{16, 2}, Case{3, 40},
                         Case{321, 5}, Case{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int frames = 12, forced = 7, stride = c.width * 4 + 12;
        std::vector<std::vector<uint8_t>> inputs;
        {
            // The session and decoder live inside this block, so each case starts with fresh ones.
            Session s(c.width, c.height, 30, 0);
            ASSERT_NE(s.session_, nullptr);
            for (int i = 0; i < frames; ++i) {
                inputs.push_back(TestPicture(c.width, c.height, stride, i));
                // Timestamps are 1,000,000 + i*33333 microseconds; frame 3 is 1.099999 s.
                ASSERT_EQ(s.Encode(inputs.back(), stride, 1000000 + i * 33333, i == forced), cf::kStatusOk);
            }
            const std::vector<Output> outputs = s.CompleteAll();
            ASSERT_EQ(outputs.size(), size_t(frames));

            testvideo::H264Decoder decoder;
            ASSERT_TRUE(decoder);
            for (int i = 0; i < frames; ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                const Output& out = outputs[i];
                EXPECT_EQ(out.status, cf::kStatusOk);
                ASSERT_TRUE(out.hasSample);
                // Outputs must come from the session's thread, not the caller's.
                EXPECT_NE(out.thread, std::this_thread::get_id());
                EXPECT_NEAR(out.seconds, (1000000 + i * 33333) / 1e6, 1e-9);
                EXPECT_EQ(out.keyFrame, i == 0 || i == forced) << "frame " << i;
                ASSERT_EQ(out.parameterSets.size(), 2u);
                // The low 5 bits of the NAL header give the type (7 is an SPS). The next byte is
                // profile_idc, and bit 0x40 of the byte after is constraint_set1.
                EXPECT_EQ(out.parameterSets[0][0] & 0x1F, 7);     // sequence parameter set
                EXPECT_EQ(out.parameterSets[0][1], 66);           // baseline
                EXPECT_EQ(out.parameterSets[0][2] & 0x40, 0x40);  // constraint_set1: constrained
                EXPECT_EQ(out.parameterSets[1][0] & 0x1F, 8);     // picture parameter set
                for (const auto& nal : out.nalUnits) {
                    const int type = nal[0] & 0x1F;
                    EXPECT_TRUE(type != 7 && type != 8) << "parameter sets stay out of the sample";
                    // Slice types: 5 is an IDR slice and 1 is a non-IDR slice.
                    EXPECT_EQ(type, out.keyFrame ? 5 : 1);
                }
                if (c.width * c.height > 1280 * 720 && std::thread::hardware_concurrency() > 1) {
                    EXPECT_GT(out.nalUnits.size(), 1u) << "slices";
                }

                ExpectDecodesTo(decoder.get(), out, inputs[i], stride, c.width, c.height);
            }
        }
    }
}

// Two callers at once: a real-time session may drop some of their frames, but each gets
// its one output before CompleteFrames returns.
TEST_F(VideoEncodingTest, KeyFrameIntervalAndCompleteFramesUnderLoad) {
    // Stride equals width*4 here, so MakeBuffer copies rows unchanged.
    const int width = 640, height = 360, frames = 40, stride = width * 4;
    Session s(width, height, 30, 10, true);
    ASSERT_NE(s.session_, nullptr);
    const auto picture = TestPicture(width, height, stride, 0);
    std::vector<std::thread> feeders;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 2; ++t) {
        feeders.emplace_back([&, t] {
            // Feeder 0 sends the even frames and feeder 1 the odd ones, so timestamps reach the
            // session interleaved from two threads.
            for (int i = t; i < frames; i += 2)
                if (s.Encode(picture, stride, i * 33333, false) == cf::kStatusOk) ++accepted;
        });
    }
    for (auto& f : feeders) f.join();
    // Both feeders have joined, so every accepted frame is pending when this call starts.
    ASSERT_EQ(vt::CompressionSessionCompleteFrames(s.session_, cm::kTimeInvalid), cf::kStatusOk);
    // Nothing may arrive after CompleteFrames returned with every frame delivered.
    {
        // The checks expect all 40 frames accepted and 40 outputs present by the time
        // CompleteFrames returns.
        std::lock_guard<std::mutex> lock(s.collector.mutex);
        EXPECT_EQ(accepted.load(), frames);
        EXPECT_EQ(s.collector.outputs.size(), size_t(frames));
    }
    // Encoding a null buffer must be refused.
    const cv::PixelBufferRef none = nullptr;
    EXPECT_NE(vt::CompressionSessionEncodeFrame(s.session_, none, cm::TimeMake(0, 1), cm::kTimeInvalid,
                                                nullptr, nullptr, nullptr),
              cf::kStatusOk);

    // A second session that is not real time, fed from one thread. It must keep every frame, in
    // order, with key frames every 10th.
    Session serial(width, height, 30, 10);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(serial.Encode(picture, stride, i * 33333, false), cf::kStatusOk);
    ASSERT_EQ(vt::CompressionSessionCompleteFrames(serial.session_, cm::kTimeInvalid), cf::kStatusOk);
    std::lock_guard<std::mutex> lock(serial.collector.mutex);
    ASSERT_EQ(serial.collector.outputs.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        // i*0.033333 equals i*33333 µs, e.g. frame 24 is 0.799992 s.
        EXPECT_NEAR(serial.collector.outputs[i].seconds, i * 0.033333, 1e-9)
            << "outputs keep submission order";
        EXPECT_EQ(serial.collector.outputs[i].keyFrame, i % 10 == 0) << "frame " << i;
    }
}

// A real-time session whose caller outruns it: while its thread is still busy with the
// first frame, five more come. It holds only the newest of them and reports the four it
// dropped in their turn, without a sample; the key frame asked of a dropped one comes with
// the next frame it encodes; EncodeFrame never waits.
TEST_F(VideoEncodingTest, RealTimeSessionKeepsOnlyTheNewestWaitingFrame) {
    const int width = 160, height = 96, stride = width * 4, frames = 6, forced = 2;
    Session s(width, height, 30, 0, true);
    ASSERT_NE(s.session_, nullptr);
    // Parks the output thread inside OnOutput after frame 0 until released opens.
    s.collector.holdFirst = true;
    std::vector<std::vector<uint8_t>> inputs;
    for (int i = 0; i < frames; ++i) inputs.push_back(TestPicture(width, height, stride, i));
    const auto pts = [](int i) { return int64_t{i} * 33333; };

    ASSERT_EQ(s.Encode(inputs[0], stride, pts(0), false), cf::kStatusOk);
    // Wait returns true once holding opened, so the session is now busy with frame 0.
    ASSERT_TRUE(s.collector.holding.Wait());
    Latch fed;
    std::vector<cf::Status> statuses;
    std::thread feeder([&] {
        // Frames 1 to 5 arrive while frame 0 is still being handled; frame 2 asks for a key frame.
        // statuses is only read after join.
        for (int i = 1; i < frames; ++i) statuses.push_back(s.Encode(inputs[i], stride, pts(i), i == forced));
        fed.Open();
    });
    // fed opening before its timeout shows that none of the five EncodeFrame calls blocked.
    EXPECT_TRUE(fed.Wait()) << "EncodeFrame waited for the busy session";
    s.collector.released.Open();
    feeder.join();
    EXPECT_EQ(statuses, std::vector<cf::Status>(frames - 1, cf::kStatusOk));

    const std::vector<Output> outputs = s.CompleteAll();
    ASSERT_EQ(outputs.size(), size_t(frames));
    testvideo::H264Decoder decoder;
    ASSERT_TRUE(decoder);
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Output& out = outputs[i];
        EXPECT_EQ(out.status, cf::kStatusOk);
        // Frame 0 and the newest waiting frame, 5, get samples. Frames 1 to 4 come back in order
        // with only the dropped flag set.
        const bool kept = i == 0 || i == frames - 1;
        EXPECT_EQ(out.hasSample, kept);
        EXPECT_EQ((out.flags & vt::kEncodeInfoFrameDropped) != 0, !kept);
        if (!kept) continue;
        EXPECT_NEAR(out.seconds, pts(i) / 1e6, 1e-9) << "outputs keep submission order";
        // Frame 5 is key because of the request made with dropped frame 2.
        EXPECT_TRUE(out.keyFrame);
        ExpectDecodesTo(decoder.get(), out, inputs[i], stride, width, height);
    }
    const auto sessions = desktop::EncodingSessions();
    ASSERT_EQ(sessions.size(), 1u);
    // 6 frames minus the 2 encoded gives 4 dropped.
    EXPECT_EQ(sessions[0].droppedFrames, frames - 2);
}

TEST_F(VideoEncodingTest, NoOutputAfterInvalidateReturns) {
    // A large picture keeps frames pending long enough for Invalidate to meet work still in
    // flight. The loop repeats this for three sessions.
    const int width = 1280, height = 720, stride = width * 4;
    const auto picture = TestPicture(width, height, stride, 3);
    for (int round = 0; round < 3; ++round) {
        auto s = std::make_unique<Session>(width, height, 30, 0);
        ASSERT_NE(s->session_, nullptr);
        for (int i = 0; i < 6; ++i) ASSERT_EQ(s->Encode(picture, stride, i * 1000, false), cf::kStatusOk);
        // Outputs may come in until Invalidate returns; after that, closed makes any further one
        // count as late.
        vt::CompressionSessionInvalidate(s->session_);
        s->collector.closed = true;
        EXPECT_NE(s->Encode(picture, stride, 99000, false), cf::kStatusOk);
        // Gives a stray output 30 ms to show up before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(s->collector.lateOutputs.load(), 0);
        std::lock_guard<std::mutex> lock(s->collector.mutex);
        // Frames still pending at Invalidate may never be reported, so at most six outputs.
        EXPECT_LE(s->collector.outputs.size(), 6u);
    }
}

// Ends its session from inside the session's own output function.
struct SelfEnding {
    // Holds the reference from Create, which EndFromOutput releases; the test keeps a second one.
    vt::CompressionSessionRef session = nullptr;
    std::atomic<int> outputs{0};
    cf::Status completeStatus = 0;
    // Posted by EndFromOutput when it has finished, so the test knows when to check.
    dispatch::SemaphoreRef done = dispatch::SemaphoreCreate(0);
};

// Only the first call does the work; later calls just count. It completes frames from the
// session's own output thread, then invalidates and drops the creation reference.
void EndFromOutput(void* refCon, void*, cf::Status, vt::EncodeInfoFlags, cm::SampleBufferRef) {
    auto* self = static_cast<SelfEnding*>(refCon);
    if (++self->outputs > 1) return;
    self->completeStatus = vt::CompressionSessionCompleteFrames(self->session, cm::kTimeInvalid);
    vt::CompressionSessionInvalidate(self->session);
    cf::Release(self->session);
    dispatch::SemaphoreSignal(self->done);
}

TEST_F(VideoEncodingTest, SessionMayEndFromItsOwnOutputFunction) {
    SelfEnding self;
    // No attributes are passed, unlike Session. The stride of 256 is exactly 64*4.
    ASSERT_EQ(vt::CompressionSessionCreate(64, 64, vt::kCodecTypeH264, nullptr, nullptr, EndFromOutput, &self,
                                           &self.session),
              cf::kStatusOk);
    cf::Retain(self.session);  // the test's own reference
    const auto picture = TestPicture(64, 64, 256, 0);
    for (int i = 0; i < 3; ++i) {
        cv::PixelBufferRef buffer = MakeBuffer(picture, 64, 64, 256);
        // Statuses are ignored; the check is on the output function and the semaphore.
        vt::CompressionSessionEncodeFrame(self.session, buffer, cm::TimeMake(i, 30), cm::kTimeInvalid,
                                          nullptr, nullptr, nullptr);
        cv::PixelBufferRelease(buffer);
    }
    // A wait result of 0 means done was signalled within 5 seconds.
    ASSERT_EQ(dispatch::SemaphoreWait(
                  self.done, dispatch::TimeFrom(dispatch::kTimeNow, 5 * dispatch::kNanosecondsPerSecond)),
              0);
    // CompleteFrames called from the output function reports kStatusWrongThread.
    EXPECT_EQ(self.completeStatus, vt::kStatusWrongThread);
    vt::CompressionSessionInvalidate(self.session);  // returns once the output function is done
    // A count of 1 shows no output ran after the first one invalidated the session.
    EXPECT_EQ(self.outputs.load(), 1);
    cf::Release(self.session);
}

TEST_F(VideoEncodingTest, CreationFailsWhenSwitchedOffOrAskedForTheWrongThing) {
    vt::CompressionSessionRef session = nullptr;
    Collector collector;
    // A codec that isn't H.264 is refused with kStatusCodecNotFound.
    EXPECT_EQ(vt::CompressionSessionCreate(64, 64, cm::FourCC("vp08"), nullptr, nullptr, OnOutput, &collector,
                                           &session),
              vt::kStatusCodecNotFound);
    // A zero width is a parameter error.
    EXPECT_EQ(vt::CompressionSessionCreate(0, 64, vt::kCodecTypeH264, nullptr, nullptr, OnOutput, &collector,
                                           &session),
              cf::kStatusParameterError);
    desktop::Faults faults;
    // With creation forced to fail, the call must fail and leave session null.
    faults.compressionSessionCreateFails = true;
    desktop::SetFaults(faults);
    EXPECT_NE(vt::CompressionSessionCreate(64, 64, vt::kCodecTypeH264, nullptr, nullptr, OnOutput, &collector,
                                           &session),
              cf::kStatusOk);
    EXPECT_EQ(session, nullptr);
}

// The control API shows what each session was given, in order, also what it refused;
// only the newest 64 sessions are kept, and Reset forgets them.
TEST_F(VideoEncodingTest, SessionsRecordTheirSizeAndTheGivenProperties) {
    using Kind = desktop::EncodingProperty::Kind;
    // Five property calls are made but only four are recorded. The null key is refused without a
    // record, while the unsupported profile string is recorded even though it was refused.
    Collector collector;
    vt::CompressionSessionRef session = nullptr;
    ASSERT_EQ(vt::CompressionSessionCreate(64, 48, vt::kCodecTypeH264, nullptr, nullptr, OnOutput, &collector,
                                           &session),
              cf::kStatusOk);
    cf::NumberRef rate = cf::NumberCreateFloat64(29.97);
    cf::NumberRef bits = cf::NumberCreateSInt64(int64_t(1) << 40);
    cf::StringRef unknown = cf::StringCreateWithUTF8("High_AutoLevel");
    EXPECT_EQ(vt::SessionSetProperty(session, vt::kPropertyKeyRealTime, cf::kBooleanFalse), cf::kStatusOk);
    EXPECT_EQ(vt::SessionSetProperty(session, vt::kPropertyKeyProfileLevel, unknown), vt::kStatusPropertyNotSupported);
    EXPECT_EQ(vt::SessionSetProperty(session, vt::kPropertyKeyExpectedFrameRate, rate), cf::kStatusOk);
    // The status isn't checked; the record must still keep 2^40 as SInt64.
    vt::SessionSetProperty(session, vt::kPropertyKeyAverageBitRate, bits);
    EXPECT_EQ(vt::SessionSetProperty(session, nullptr, rate), cf::kStatusParameterError);
    cf::Release(rate);
    cf::Release(bits);
    cf::Release(unknown);

    auto sessions = desktop::EncodingSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].width, 64);
    EXPECT_EQ(sessions[0].height, 48);
    const auto& p = sessions[0].properties;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].key, "RealTime");
    EXPECT_EQ(p[0].kind, Kind::Boolean);
    EXPECT_FALSE(p[0].boolean);
    EXPECT_EQ(p[1].kind, Kind::String);
    EXPECT_EQ(p[1].text, "High_AutoLevel");
    EXPECT_EQ(p[2].numberType, cf::NumberType::Float64);
    EXPECT_DOUBLE_EQ(p[2].real, 29.97);
    EXPECT_EQ(p[3].numberType, cf::NumberType::SInt64);
    EXPECT_EQ(p[3].integer, int64_t(1) << 40);
    vt::CompressionSessionInvalidate(session);
    cf::Release(session);

    // 70 more sessions make 71 in all. The newest 64 are i = 6..69, so widths run from 28 to 154.
    // Each is released without Invalidate.
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(vt::CompressionSessionCreate(16 + 2 * i, 16, vt::kCodecTypeH264, nullptr, nullptr, OnOutput,
                                               &collector, &session),
                  cf::kStatusOk);
        cf::Release(session);
    }
    sessions = desktop::EncodingSessions();
    ASSERT_EQ(sessions.size(), 64u);
    EXPECT_EQ(sessions.front().width, 16 + 2 * 6);
    EXPECT_EQ(sessions.back().width, 16 + 2 * 69);
    // Reset clears the session record.
    desktop::Reset();
    EXPECT_TRUE(desktop::EncodingSessions().empty());
}

TEST_F(VideoEncodingTest, PixelBuffersHaveTheirOwnStrideAndNeedALock) {
    cv::PixelBufferRef buffer = nullptr;
    ASSERT_EQ(cv::PixelBufferCreate(100, 3, cv::kPixelFormat32BGRA, nullptr, &buffer), cf::kStatusOk);
    EXPECT_EQ(cv::PixelBufferGetWidth(buffer), 100u);
    // Bytes per row may exceed 100*4 = 400; callers must use what the buffer reports.
    EXPECT_GE(cv::PixelBufferGetBytesPerRow(buffer), 400u);
    EXPECT_EQ(cv::PixelBufferGetBaseAddress(buffer), nullptr);
    ASSERT_EQ(cv::PixelBufferLockBaseAddress(buffer, cv::kLockReadOnly), cf::kStatusOk);
    EXPECT_NE(cv::PixelBufferGetBaseAddress(buffer), nullptr);
    // Unlock flags must match the lock flags; a mismatch gives kStatusNotLocked and leaves the
    // lock held.
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(buffer, 0), cv::kStatusNotLocked);
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(buffer, cv::kLockReadOnly), cf::kStatusOk);
    EXPECT_EQ(cv::PixelBufferGetBaseAddress(buffer), nullptr);
    cv::PixelBufferRelease(buffer);
    // PixelBufferCreate refuses the 420v format.
    EXPECT_EQ(cv::PixelBufferCreate(8, 8, cm::FourCC("420v"), nullptr, &buffer),
              cv::kStatusInvalidPixelFormat);
}

// A buffer over the caller's memory: the session takes the picture before EncodeFrame
// returns and keeps no reference, so the caller may overwrite it at once; what comes out is
// what was there during the call.
TEST_F(VideoEncodingTest, FramesOverTheCallersMemoryAreReadBeforeEncodeFrameReturns) {
    // kStride is 676, 36 bytes wider than 160*4.
    constexpr int kWidth = 160, kHeight = 96, kStride = kWidth * 4 + 36, kFrames = 6;
    struct Released {
        int count = 0;
        const void* last = nullptr;
    } released;
    const auto onRelease = [](void* refCon, const void* base) {
        auto* r = static_cast<Released*>(refCon);
        ++r->count;
        r->last = base;
    };
    Session s(kWidth, kHeight, 30, 0);
    ASSERT_NE(s.session_, nullptr);
    std::vector<std::vector<uint8_t>> pristine;
    std::vector<uint8_t> lent;
    for (int i = 0; i < kFrames; ++i) {
        pristine.push_back(TestPicture(kWidth, kHeight, kStride, i));
        // Each frame is copied into lent, which the buffer wraps; pristine keeps the untouched
        // copy.
        lent = pristine.back();
        cv::PixelBufferRef buffer = nullptr;
        ASSERT_EQ(cv::PixelBufferCreateWithBytes(kWidth, kHeight, cv::kPixelFormat32BGRA, lent.data(), kStride,
                                                 onRelease, &released, nullptr, &buffer),
                  cf::kStatusOk);
        ASSERT_EQ(vt::CompressionSessionEncodeFrame(s.session_, buffer, cm::TimeMake(i * 33333, 1000000),
                                                    cm::kTimeInvalid, nullptr, nullptr, nullptr),
                  cf::kStatusOk);
        // The release callback has not run after EncodeFrame, so the test's reference is the only
        // one left.
        EXPECT_EQ(released.count, i) << "the session keeps no reference";
        cv::PixelBufferRelease(buffer);
        EXPECT_EQ(released.count, i + 1);
        EXPECT_EQ(released.last, lent.data());
        // Overwriting lent after each call means any later read by the session would show 0x3C and
        // fail the comparison with pristine below.
        std::fill(lent.begin(), lent.end(), uint8_t(0x3C));
    }
    ASSERT_EQ(vt::CompressionSessionCompleteFrames(s.session_, cm::kTimeInvalid), cf::kStatusOk);
    std::lock_guard<std::mutex> lock(s.collector.mutex);
    ASSERT_EQ(s.collector.outputs.size(), size_t(kFrames));
    testvideo::H264Decoder decoder;
    ASSERT_TRUE(decoder);
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ExpectDecodesTo(decoder.get(), s.collector.outputs[i], pristine[i], kStride, kWidth, kHeight);
    }
}

TEST_F(VideoEncodingTest, BuffersOverTheCallersMemoryKeepItsAddressAndStride) {
    // Rows are 512 bytes apart, more than the 400 that 100 pixels need.
    std::vector<uint8_t> pixels(3 * 512);
    int released = 0;
    const auto onRelease = [](void* refCon, const void*) { ++*static_cast<int*>(refCon); };
    cv::PixelBufferRef buffer = nullptr;
    ASSERT_EQ(cv::PixelBufferCreateWithBytes(100, 3, cv::kPixelFormat32BGRA, pixels.data(), 512, onRelease,
                                             &released, nullptr, &buffer),
              cf::kStatusOk);
    EXPECT_EQ(cv::PixelBufferGetBytesPerRow(buffer), 512u);
    EXPECT_EQ(cv::PixelBufferGetBaseAddress(buffer), nullptr);
    ASSERT_EQ(cv::PixelBufferLockBaseAddress(buffer, cv::kLockReadOnly), cf::kStatusOk);
    // Once locked, the base address is exactly the caller's pointer.
    EXPECT_EQ(cv::PixelBufferGetBaseAddress(buffer), pixels.data());
    EXPECT_EQ(cv::PixelBufferUnlockBaseAddress(buffer, cv::kLockReadOnly), cf::kStatusOk);
    // The extra reference shows the callback waits for the last release.
    cf::Retain(buffer);
    cv::PixelBufferRelease(buffer);
    EXPECT_EQ(released, 0) << "released with the last reference only";
    cv::PixelBufferRelease(buffer);
    EXPECT_EQ(released, 1);

    struct Case {
        const char* name;
        uint32_t format;
        void* base;
        size_t bytesPerRow;
        cf::Status status;
    };
    const Case refused[] = {
        {"rows shorter than the width", cv::kPixelFormat32BGRA, pixels.data(), 399, cf::kStatusParameterError},
        {"no memory", cv::kPixelFormat32BGRA, nullptr, 512, cf::kStatusParameterError},
        {"another format", cm::FourCC("420v"), pixels.data(), 512, cv::kStatusInvalidPixelFormat},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // buffer is preset to a non-null value, so the check below shows that a refused create
        // writes null.
        buffer = reinterpret_cast<cv::PixelBufferRef>(&released);
        EXPECT_EQ(cv::PixelBufferCreateWithBytes(100, 3, c.format, c.base, c.bytesPerRow, onRelease, &released,
                                                 nullptr, &buffer),
                  c.status);
        EXPECT_EQ(buffer, nullptr);
    }
    // Still 1 from the buffer released above, so none of the three refused creates called
    // onRelease.
    EXPECT_EQ(released, 1) << "a refused buffer never calls back";
}

}  // namespace
