/*
 * Implements an H.264 compression session on a software encoder that behaves like a hardware one.
 * The caller's thread copies each frame into a reusable I420 surface and queues a job. One worker
 * thread per session encodes jobs in queue order and hands results to the output callback.
 * CompressionSession is the reference-counted handle and owns a shared SessionCore. The worker
 * also holds the core, so it survives a session released from inside its own callback. Mutable
 * state sits under the core's mutex, and one condition variable, changed, signals every
 * transition: queue growth, job start and end, invalidation and worker exit.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Desktop.h"
#include "platform/VideoEncoding.h"
#include "platform/internal/DesktopModel.h"
#include "platform/internal/H264Encoder.h"
#include "platform/internal/Media.h"

namespace vt {

using cf::internal::Kind;
using cf::internal::Ref;

// setProperty copies the key into a std::string and compares by content, so a caller may pass any
// equal C string.
const char* const kPropertyKeyRealTime = "RealTime";
const char* const kPropertyKeyProfileLevel = "ProfileLevel";
const char* const kPropertyKeyAllowFrameReordering = "AllowFrameReordering";
const char* const kPropertyKeyAverageBitRate = "AverageBitRate";
const char* const kPropertyKeyMaxKeyFrameInterval = "MaxKeyFrameInterval";
const char* const kPropertyKeyExpectedFrameRate = "ExpectedFrameRate";
const char* const kEncodeFrameOptionKeyForceKeyFrame = "ForceKeyFrame";

namespace {
// Immortal, so cf::Release returns without freeing them and they live for the whole process.
cf::StringRef MakeConstant(const char* text) {
    auto* str = new cf::String(text);
    str->makeImmortal();
    return str;
}
}  // namespace

const cf::StringRef kProfileLevelH264ConstrainedBaselineAutoLevel =
    MakeConstant("H264_ConstrainedBaseline_AutoLevel");
const cf::StringRef kProfileLevelH264BaselineAutoLevel = MakeConstant("H264_Baseline_AutoLevel");

namespace {

// Frames a session that is not real-time holds before EncodeFrame waits, as a hardware
// encoder's surfaces.
constexpr size_t kMaxPendingFrames = 4;

// One I420 picture in the encoder's own memory, as a hardware encoder's surface.
using Surface = std::unique_ptr<std::vector<uint8_t>>;

// A frame to encode, or, without a surface, a dropped frame to report in its turn.
struct Job {
    // Null for a dropped frame, which run reports as dropped instead of encoding.
    Surface surface;
    cm::Time presentationTime;
    bool forceKeyFrame = false;
    // Handed back untouched to the output callback, so the caller can match each result to its
    // frame.
    void* sourceFrameRefCon = nullptr;
};

// True when until is invalid, meaning all frames, or when time is at or before it in seconds. With
// until 2 s, 1.5 s counts and 2.5 s does not.
bool NotAfter(cm::Time time, cm::Time until) {
    return !cm::TimeIsValid(until) || cm::TimeGetSeconds(time) <= cm::TimeGetSeconds(until);
}

}  // namespace

// The state shared by a session and its thread, which outlives the session while the
// thread still runs (when the session is released from its own output function).
class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    // The session is registered with the desktop model on construction; record is the handle that
    // later property and drop records refer to.
    SessionCore(int32_t newWidth, int32_t newHeight, CompressionOutputCallback newCallback, void* newRefCon)
        : width(newWidth), height(newHeight), callback(newCallback), refCon(newRefCon),
          record(desktop::internal::RecordEncodingSession(newWidth, newHeight)) {}

    // Must run once the core is owned by a shared_ptr, which shared_from_this needs; the thread's
    // copy keeps the core alive until run returns. workerId is set under the mutex, so encode,
    // complete and invalidate can tell calls made from the worker's own callback.
    void start() {
        std::lock_guard<std::mutex> lock(mutex);
        worker = std::thread([self = shared_from_this()] { self->run(); });
        workerId = worker.get_id();
    }

    cf::Status setProperty(const char* key, cf::TypeRef value);
    cf::Status prepare();
    cf::Status encode(cv::PixelBufferRef image, cm::Time pts, cf::DictionaryRef properties,
                      void* sourceFrameRefCon);
    cf::Status complete(cm::Time until);
    void invalidate();

private:
    cf::Status prepareLocked();
    Surface takeSurfaceLocked();
    void run();
    void process(Job& job);
    void deliver(const Job& job, cf::Status status, EncodeInfoFlags flags, cm::SampleBufferRef sample);

    const int32_t width;
    const int32_t height;
    const CompressionOutputCallback callback;
    void* const refCon;
    const uint64_t record;  // what the desktop's control API shows of this session

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    internal::H264Encoder::Settings settings;
    bool realTime = false;
    bool bitRateSet = false;
    bool prepared = false;
    bool invalidated = false;
    bool workerDone = false;
    std::deque<Job> queue;
    size_t waitingFrames = 0;  // jobs in the queue with a surface
    bool encoding = false;     // the thread is encoding a frame
    bool busy = false;         // the thread is encoding or reporting a job
    // Presentation time of the job the worker holds; complete uses it to decide whether to wait
    // for that job.
    cm::Time busyTime;
    std::vector<Surface> surfaces;  // free ones, reused from frame to frame
    std::thread worker;
    std::thread::id workerId;

    // Owned by the worker thread once prepared:
    internal::H264Encoder encoder;
    // Rebuilt only when the encoder emits different parameter sets, and attached to every sample.
    Ref<const cm::FormatDescription> description;
    std::vector<std::vector<uint8_t>> parameterSets;
};

class CompressionSession final : public cf::internal::Object {
public:
    explicit CompressionSession(std::shared_ptr<SessionCore> c)
        : Object(Kind::CompressionSession), core(std::move(c)) {}
    ~CompressionSession() override { core->invalidate(); }
    const std::shared_ptr<SessionCore> core;
};

namespace {
SessionCore* CoreOf(CompressionSessionRef session) {
    auto* s = cf::internal::Downcast<CompressionSession>(session, Kind::CompressionSession);
    return s == nullptr ? nullptr : s->core.get();
}
}  // namespace

namespace {

// A property as its caller gave it, for the desktop's record.
desktop::EncodingProperty Described(const char* key, cf::TypeRef value) {
    desktop::EncodingProperty property;
    property.key = key;
    if (cf::BooleanRef boolean = cf::AsBoolean(value)) {
        property.kind = desktop::EncodingProperty::Kind::Boolean;
        property.boolean = cf::BooleanGetValue(boolean);
    } else if (cf::NumberRef number = cf::AsNumber(value)) {
        property.kind = desktop::EncodingProperty::Kind::Number;
        property.numberType = number->type;
        property.integer = number->integer;
        property.real = number->real;
    } else if (cf::StringRef text = cf::AsString(value)) {
        property.kind = desktop::EncodingProperty::Kind::String;
        property.text = text->text;
    }
    return property;
}

}  // namespace

// Every well-formed property is recorded for the desktop model before any check, so rejected and
// unsupported ones appear there too.
cf::Status SessionCore::setProperty(const char* key, cf::TypeRef value) {
    if (key == nullptr || value == nullptr) return cf::kStatusParameterError;
    desktop::internal::RecordEncodingProperty(record, Described(key, value));
    std::lock_guard<std::mutex> lock(mutex);
    if (invalidated) return kStatusInvalidSession;
    const std::string name = key;
    // AllowFrameReordering must be a boolean, but its value is not stored.
    if (name == kPropertyKeyRealTime || name == kPropertyKeyAllowFrameReordering) {
        cf::BooleanRef flag = cf::AsBoolean(value);
        if (flag == nullptr) return cf::kStatusParameterError;
        if (name == kPropertyKeyRealTime) realTime = cf::BooleanGetValue(flag);
        return cf::kStatusOk;
    }
    if (name == kPropertyKeyProfileLevel) {
        cf::StringRef profile = cf::AsString(value);
        if (profile == nullptr) return cf::kStatusParameterError;
        // openh264's baseline is constrained baseline (constraint_set1_flag set).
        return profile->text == kProfileLevelH264ConstrainedBaselineAutoLevel->text ||
                       profile->text == kProfileLevelH264BaselineAutoLevel->text
                   ? cf::kStatusOk
                   : kStatusPropertyNotSupported;
    }
    const bool numeric = name == kPropertyKeyAverageBitRate || name == kPropertyKeyMaxKeyFrameInterval ||
                         name == kPropertyKeyExpectedFrameRate;
    if (!numeric) return kStatusPropertyNotSupported;
    cf::NumberRef number = cf::AsNumber(value);
    if (number == nullptr) return cf::kStatusParameterError;
    // Numeric settings freeze once the encoder is open. The type checks above run first, so a
    // non-number is still a parameter error then.
    if (prepared) return kStatusPropertyReadOnly;
    if (name == kPropertyKeyExpectedFrameRate) {
        float rate = 0;
        // Any number is read as a float, so an integer 25 becomes 25.0. NaN fails the check below.
        cf::NumberGetValue(number, cf::NumberType::Float32, &rate);
        if (!(rate >= 0)) return cf::kStatusParameterError;
        settings.frameRate = rate;
        return cf::kStatusOk;
    }
    int32_t integer = 0;
    // Fractions truncate toward zero, so 2.9 gives 2. Values beyond int32 clamp to its limits, and
    // a negative result is rejected below.
    cf::NumberGetValue(number, cf::NumberType::SInt32, &integer);
    if (integer < 0) return cf::kStatusParameterError;
    if (name == kPropertyKeyAverageBitRate) {
        settings.bitRate = integer;
        // A zero bit rate counts as unset, so prepareLocked computes one instead.
        bitRateSet = integer > 0;
    } else {
        settings.keyFrameInterval = integer;
    }
    return cf::kStatusOk;
}

cf::Status SessionCore::prepare() {
    std::lock_guard<std::mutex> lock(mutex);
    return prepareLocked();
}

// Opens the encoder once, with a copy of the settings plus the session size. A failed Open leaves
// prepared false, so a later prepare or encode tries again.
cf::Status SessionCore::prepareLocked() {
    if (invalidated) return kStatusInvalidSession;
    if (prepared) return cf::kStatusOk;
    internal::H264Encoder::Settings configured = settings;
    configured.width = width;
    configured.height = height;
    // An unknown rate (0) means the usual 30 frames per second.
    if (!(configured.frameRate > 0)) configured.frameRate = 30;
    // Without an asked rate, about 0.1 bit per pixel.
    if (!bitRateSet)
        configured.bitRate = int(std::min<double>(double(width) * height * configured.frameRate * 0.1, 50e6));
    if (!encoder.Open(configured)) return kStatusEncoderFailed;
    prepared = true;
    return cf::kStatusOk;
}

Surface SessionCore::takeSurfaceLocked() {
    // A new surface is allocated only when none is free. run returns used surfaces to the list, so
    // in steady use they are recycled.
    if (surfaces.empty()) return std::make_unique<std::vector<uint8_t>>(internal::H264Encoder::I420Size(width, height));
    Surface surface = std::move(surfaces.back());
    surfaces.pop_back();
    return surface;
}

// The image is read here, on the caller's thread, into one of the session's surfaces, as a
// hardware encoder takes a frame into its own memory: the caller may reuse or free it as
// soon as this returns, and the session keeps no reference to it.
cf::Status SessionCore::encode(cv::PixelBufferRef image, cm::Time pts, cf::DictionaryRef properties,
                               void* sourceFrameRefCon) {
    if (cf::internal::Downcast<cv::PixelBuffer>(image, Kind::PixelBuffer) == nullptr || !cm::TimeIsValid(pts))
        return cf::kStatusParameterError;
    if (cv::PixelBufferGetWidth(image) != size_t(width) ||
        cv::PixelBufferGetHeight(image) != size_t(height))
        return cf::kStatusParameterError;
    Job job;
    job.presentationTime = pts;
    // The ForceKeyFrame option counts only when it is present and is a boolean true.
    job.forceKeyFrame = cf::BooleanGetValue(
        cf::AsBoolean(cf::DictionaryGetValue(properties, kEncodeFrameOptionKeyForceKeyFrame)));
    job.sourceFrameRefCon = sourceFrameRefCon;

    std::unique_lock<std::mutex> lock(mutex);
    const cf::Status status = prepareLocked();
    if (status != cf::kStatusOk) return status;
    // A real-time session never holds its caller back. Others do, but not from their own
    // output function, which must not wait for itself.
    if (!realTime && std::this_thread::get_id() != workerId)
        changed.wait(lock, [&] { return invalidated || queue.size() < kMaxPendingFrames; });
    // Invalidation may have happened during the wait, so it is checked before a surface is taken.
    if (invalidated) return kStatusInvalidSession;
    job.surface = takeSurfaceLocked();
    // The mutex is released for the pixel conversion, so the worker and other callers are not held
    // up by a whole-frame copy.
    lock.unlock();

    bool converted = false;
    if (cv::PixelBufferLockBaseAddress(image, cv::kLockReadOnly) == cf::kStatusOk) {
        converted = internal::H264Encoder::ToI420(cv::PixelBufferGetBaseAddress(image),
                                                  int(cv::PixelBufferGetBytesPerRow(image)), width, height,
                                                  job.surface->data());
        cv::PixelBufferUnlockBaseAddress(image, cv::kLockReadOnly);
    }

    lock.lock();
    // On a failed lock or conversion the surface goes back to the free list and nothing is queued.
    if (!converted) {
        surfaces.push_back(std::move(job.surface));
        return kStatusEncoderFailed;
    }
    if (invalidated) return kStatusInvalidSession;
    // Real time: besides the frame being encoded (or next in line while the thread is
    // idle), only the newest one waits. The one it replaces stays in line as a drop to
    // report, and a key frame asked of it is asked of its successor, so that the decoder
    // still gets one.
    bool dropped = false;
    // Example: the worker is encoding frame 1 and frame 2 waits, so 1 + 1 ≥ 2. Frame 3 takes frame
    // 2's place, and frame 2 stays queued without a surface, to be reported as dropped in order.
    // With the thread idle, it takes two waiting frames to trigger this.
    if (realTime && waitingFrames + (encoding ? 1 : 0) >= 2) {
        Job& older = queue.back();
        job.forceKeyFrame = job.forceKeyFrame || older.forceKeyFrame;
        surfaces.push_back(std::move(older.surface));
        --waitingFrames;
        dropped = true;
    }
    queue.push_back(std::move(job));
    ++waitingFrames;
    changed.notify_all();
    lock.unlock();
    // Recorded after unlocking, so the desktop model is called outside the session mutex.
    if (dropped) desktop::internal::RecordEncodingDrop(record);
    return cf::kStatusOk;
}

cf::Status SessionCore::complete(cm::Time until) {
    std::unique_lock<std::mutex> lock(mutex);
    // From the output function this would wait for the very job the worker is delivering, so it is
    // refused.
    if (std::this_thread::get_id() == workerId) return kStatusWrongThread;
    changed.wait(lock, [&] {
        if (invalidated) return true;
        // A job in progress holds completion back only if its time is within the limit. Queued
        // drops count like frames, so their callbacks must also have run.
        if (busy && NotAfter(busyTime, until)) return false;
        return std::none_of(queue.begin(), queue.end(),
                            [&](const Job& job) { return NotAfter(job.presentationTime, until); });
    });
    return invalidated ? kStatusInvalidSession : cf::kStatusOk;
}

// Marks the session dead and discards queued jobs, whose callbacks then never run. It waits for
// the worker to exit, except when called on the worker itself.
void SessionCore::invalidate() {
    std::deque<Job> dropped;
    std::thread oldWorker;
    {
        std::unique_lock<std::mutex> lock(mutex);
        invalidated = true;
        dropped.swap(queue);
        waitingFrames = 0;
        // Moving the thread out makes worker unjoinable, so only the first caller can join it.
        // Later callers wait for workerDone instead.
        oldWorker = std::move(worker);
        changed.notify_all();
        if (std::this_thread::get_id() == workerId) {
            // Called from the output function: the thread ends when it returns.
            if (oldWorker.joinable()) oldWorker.detach();
            return;
        }
        if (!oldWorker.joinable()) {
            // Another caller is joining; wait for the thread all the same.
            changed.wait(lock, [&] { return workerDone; });
            return;
        }
    }
    // Joined outside the mutex, which run needs to see invalidated and set workerDone. The
    // discarded jobs and their surfaces are freed only after this.
    oldWorker.join();
}

// Takes jobs in queue order. The mutex is held except while a job is processed or reported, so
// encode can queue more in the meantime.
void SessionCore::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return invalidated || !queue.empty(); });
        // Invalidation ends the loop; invalidate has already emptied the queue.
        if (invalidated) break;
        Job job = std::move(queue.front());
        queue.pop_front();
        if (job.surface) {
            --waitingFrames;
            encoding = true;
        }
        busy = true;
        busyTime = job.presentationTime;
        // Wakes encode callers waiting for room and complete callers watching busy and the queue.
        changed.notify_all();
        lock.unlock();
        if (job.surface)
            process(job);
        else
            deliver(job, cf::kStatusOk, kEncodeInfoFrameDropped, nullptr);
        lock.lock();
        // The surface returns to the free list only after encoding, so it is not refilled while
        // the encoder reads it.
        if (job.surface) surfaces.push_back(std::move(job.surface));
        encoding = false;
        busy = false;
        changed.notify_all();
    }
    workerDone = true;
    changed.notify_all();
}

void SessionCore::process(Job& job) {
    internal::H264Encoder::Frame frame;
    // Milliseconds, rounded to the nearest: 0.0416667 s gives 42.
    const int64_t timeMs = int64_t(std::llround(cm::TimeGetSeconds(job.presentationTime) * 1000));
    const bool ok = encoder.Encode(job.surface->data(), job.forceKeyFrame, timeMs, frame);
    if (!ok) return deliver(job, kStatusEncoderFailed, 0, nullptr);
    // A frame the encoder skipped is reported as dropped, with no sample.
    if (frame.skipped) return deliver(job, cf::kStatusOk, kEncodeInfoFrameDropped, nullptr);

    // Frames without parameter sets keep the previous description. If building a new one fails,
    // the old sets stay, so the next frame with sets tries again.
    if (!frame.parameterSets.empty() && frame.parameterSets != parameterSets) {
        std::vector<const uint8_t*> sets;
        std::vector<size_t> sizes;
        for (const auto& set : frame.parameterSets) {
            sets.push_back(set.data());
            sizes.push_back(set.size());
        }
        cm::FormatDescriptionRef made = nullptr;
        if (cm::VideoFormatDescriptionCreateFromH264ParameterSets(sets.size(), sets.data(), sizes.data(), 4,
                                                                  &made) == cf::kStatusOk) {
            description = Ref<const cm::FormatDescription>(static_cast<const cm::FormatDescription*>(made));
            parameterSets = std::move(frame.parameterSets);
        }
    }

    Ref<cf::Dictionary> attachment(cf::DictionaryCreateMutable());
    // Only IDR frames are left without NotSync, which marks a sample as not a point where decoding
    // can start.
    if (!frame.idr)
        cf::DictionarySetValue(attachment.get(), cm::kSampleAttachmentKeyNotSync, cf::kBooleanTrue);
    const cf::TypeRef entries[] = {attachment.get()};
    Ref<const cf::Array> attachments(static_cast<const cf::Array*>(cf::ArrayCreate(entries, 1)));
    Ref<const cm::BlockBuffer> block(static_cast<const cm::BlockBuffer*>(
        cm::BlockBufferCreateWithData(frame.nalUnits.data(), frame.nalUnits.size())));
    cm::SampleBufferRef sample = nullptr;
    if (cm::SampleBufferCreate(block.get(), description.get(), 1, job.presentationTime, attachments.get(),
                               &sample) != cf::kStatusOk)
        return deliver(job, kStatusEncoderFailed, 0, nullptr);
    deliver(job, cf::kStatusOk, 0, sample);
    // The creation reference is released after the callback returns, so a callback that keeps the
    // sample must retain it.
    cf::Release(sample);
}

void SessionCore::deliver(const Job& job, cf::Status status, EncodeInfoFlags flags,
                          cm::SampleBufferRef sample) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Results are not delivered for a session already invalidated.
        if (invalidated) return;
    }
    callback(refCon, job.sourceFrameRefCon, status, flags, sample);
}

// encoderSpecification is ignored and only H.264 is supported. A pixel format given in the source
// attributes must be 32-bit BGRA; leaving it out is accepted.
cf::Status CompressionSessionCreate(int32_t width, int32_t height, uint32_t codecType,
                                    cf::DictionaryRef /*encoderSpecification*/,
                                    cf::DictionaryRef sourceImageBufferAttributes,
                                    CompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    CompressionSessionRef* sessionOut) {
    if (sessionOut == nullptr) return cf::kStatusParameterError;
    *sessionOut = nullptr;
    if (width <= 0 || height <= 0 || outputCallback == nullptr) return cf::kStatusParameterError;
    if (codecType != kCodecTypeH264) return kStatusCodecNotFound;
    if (cf::NumberRef format = cf::AsNumber(
            cf::DictionaryGetValue(sourceImageBufferAttributes, cv::kPixelBufferPixelFormatTypeKey))) {
        int64_t value = 0;
        cf::NumberGetValue(format, cf::NumberType::SInt64, &value);
        if (value != int64_t(cv::kPixelFormat32BGRA)) return cv::kStatusInvalidPixelFormat;
    }
    // A fault switch in the desktop model can force creation to fail.
    if (desktop::CurrentFaults().compressionSessionCreateFails) return kStatusCouldNotCreateInstance;
    auto core = std::make_shared<SessionCore>(width, height, outputCallback, outputCallbackRefCon);
    core->start();
    *sessionOut = new CompressionSession(std::move(core));
    return cf::kStatusOk;
}

cf::Status SessionSetProperty(CompressionSessionRef session, const char* key, cf::TypeRef value) {
    SessionCore* core = CoreOf(session);
    return core == nullptr ? cf::kStatusParameterError : core->setProperty(key, value);
}

cf::Status CompressionSessionPrepareToEncodeFrames(CompressionSessionRef session) {
    SessionCore* core = CoreOf(session);
    return core == nullptr ? cf::kStatusParameterError : core->prepare();
}

cf::Status CompressionSessionEncodeFrame(CompressionSessionRef session, cv::PixelBufferRef imageBuffer,
                                         cm::Time presentationTime, cm::Time /*duration*/,
                                         cf::DictionaryRef frameProperties, void* sourceFrameRefCon,
                                         EncodeInfoFlags* infoFlagsOut) {
    if (infoFlagsOut != nullptr) *infoFlagsOut = 0;
    SessionCore* core = CoreOf(session);
    if (core == nullptr) return cf::kStatusParameterError;
    const cf::Status status = core->encode(imageBuffer, presentationTime, frameProperties, sourceFrameRefCon);
    // Success always reports asynchronous output, since results arrive later on the worker thread.
    if (status == cf::kStatusOk && infoFlagsOut != nullptr) *infoFlagsOut = kEncodeInfoAsynchronous;
    return status;
}

cf::Status CompressionSessionCompleteFrames(CompressionSessionRef session, cm::Time completeUntil) {
    SessionCore* core = CoreOf(session);
    return core == nullptr ? cf::kStatusParameterError : core->complete(completeUntil);
}

void CompressionSessionInvalidate(CompressionSessionRef session) {
    // The handle stays valid. Its destructor calls invalidate again, which then finds no thread to
    // join and waits only for workerDone.
    if (SessionCore* core = CoreOf(session)) core->invalidate();
}

}  // namespace vt
