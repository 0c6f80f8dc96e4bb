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

const char* const kPropertyKeyRealTime = "RealTime";
const char* const kPropertyKeyProfileLevel = "ProfileLevel";
const char* const kPropertyKeyAllowFrameReordering = "AllowFrameReordering";
const char* const kPropertyKeyAverageBitRate = "AverageBitRate";
const char* const kPropertyKeyMaxKeyFrameInterval = "MaxKeyFrameInterval";
const char* const kPropertyKeyExpectedFrameRate = "ExpectedFrameRate";
const char* const kEncodeFrameOptionKeyForceKeyFrame = "ForceKeyFrame";

namespace {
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

// Frames a session holds before EncodeFrame waits, as a hardware encoder's surfaces.
constexpr size_t kMaxPendingFrames = 4;

// One I420 picture in the encoder's own memory, as a hardware encoder's surface.
using Surface = std::unique_ptr<std::vector<uint8_t>>;

struct Job {
    Surface surface;
    cm::Time presentationTime;
    bool forceKeyFrame = false;
    void* sourceFrameRefCon = nullptr;
};

bool NotAfter(cm::Time time, cm::Time until) {
    return !cm::TimeIsValid(until) || cm::TimeGetSeconds(time) <= cm::TimeGetSeconds(until);
}

}  // namespace

// The state shared by a session and its thread, which outlives the session while the
// thread still runs (when the session is released from its own output function).
class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(int32_t width, int32_t height, CompressionOutputCallback callback, void* refCon)
        : width_(width), height_(height), callback_(callback), refCon_(refCon),
          record_(desktop::internal::RecordEncodingSession(width, height)) {}

    void start() {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_ = std::thread([self = shared_from_this()] { self->run(); });
        workerId_ = worker_.get_id();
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

    const int32_t width_;
    const int32_t height_;
    const CompressionOutputCallback callback_;
    void* const refCon_;
    const uint64_t record_;  // what the desktop's control API shows of this session

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    internal::H264Encoder::Settings settings_;
    bool bitRateSet_ = false;
    bool prepared_ = false;
    bool invalidated_ = false;
    bool workerDone_ = false;
    std::deque<Job> queue_;
    bool busy_ = false;
    cm::Time busyTime_;
    std::vector<Surface> surfaces_;  // free ones, reused from frame to frame
    std::thread worker_;
    std::thread::id workerId_;

    // Owned by the worker thread once prepared:
    internal::H264Encoder encoder_;
    Ref<const cm::FormatDescription> description_;
    std::vector<std::vector<uint8_t>> parameterSets_;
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

cf::Status SessionCore::setProperty(const char* key, cf::TypeRef value) {
    if (key == nullptr || value == nullptr) return cf::kStatusParameterError;
    desktop::internal::RecordEncodingProperty(record_, Described(key, value));
    std::lock_guard<std::mutex> lock(mutex_);
    if (invalidated_) return kStatusInvalidSession;
    const std::string name = key;
    if (name == kPropertyKeyRealTime || name == kPropertyKeyAllowFrameReordering)
        return cf::AsBoolean(value) != nullptr ? cf::kStatusOk : cf::kStatusParameterError;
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
    if (prepared_) return kStatusPropertyReadOnly;
    if (name == kPropertyKeyExpectedFrameRate) {
        float rate = 0;
        cf::NumberGetValue(number, cf::NumberType::Float32, &rate);
        if (!(rate >= 0)) return cf::kStatusParameterError;
        settings_.frameRate = rate;
        return cf::kStatusOk;
    }
    int32_t integer = 0;
    cf::NumberGetValue(number, cf::NumberType::SInt32, &integer);
    if (integer < 0) return cf::kStatusParameterError;
    if (name == kPropertyKeyAverageBitRate) {
        settings_.bitRate = integer;
        bitRateSet_ = integer > 0;
    } else {
        settings_.keyFrameInterval = integer;
    }
    return cf::kStatusOk;
}

cf::Status SessionCore::prepare() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prepareLocked();
}

cf::Status SessionCore::prepareLocked() {
    if (invalidated_) return kStatusInvalidSession;
    if (prepared_) return cf::kStatusOk;
    internal::H264Encoder::Settings settings = settings_;
    settings.width = width_;
    settings.height = height_;
    // An unknown rate (0) means the usual 30 frames per second.
    if (!(settings.frameRate > 0)) settings.frameRate = 30;
    // Without an asked rate, about 0.1 bit per pixel.
    if (!bitRateSet_)
        settings.bitRate = int(std::min<double>(double(width_) * height_ * settings.frameRate * 0.1, 50e6));
    if (!encoder_.Open(settings)) return kStatusEncoderFailed;
    prepared_ = true;
    return cf::kStatusOk;
}

Surface SessionCore::takeSurfaceLocked() {
    if (surfaces_.empty()) return std::make_unique<std::vector<uint8_t>>(internal::H264Encoder::I420Size(width_, height_));
    Surface surface = std::move(surfaces_.back());
    surfaces_.pop_back();
    return surface;
}

// The image is read here, on the caller's thread, into one of the session's surfaces, as a
// hardware encoder takes a frame into its own memory: the caller may reuse or free it as
// soon as this returns, and the session keeps no reference to it.
cf::Status SessionCore::encode(cv::PixelBufferRef image, cm::Time pts, cf::DictionaryRef properties,
                               void* sourceFrameRefCon) {
    if (cf::internal::Downcast<cv::PixelBuffer>(image, Kind::PixelBuffer) == nullptr || !cm::TimeIsValid(pts))
        return cf::kStatusParameterError;
    if (cv::PixelBufferGetWidth(image) != size_t(width_) ||
        cv::PixelBufferGetHeight(image) != size_t(height_))
        return cf::kStatusParameterError;
    Job job;
    job.presentationTime = pts;
    job.forceKeyFrame = cf::BooleanGetValue(
        cf::AsBoolean(cf::DictionaryGetValue(properties, kEncodeFrameOptionKeyForceKeyFrame)));
    job.sourceFrameRefCon = sourceFrameRefCon;

    std::unique_lock<std::mutex> lock(mutex_);
    const cf::Status prepared = prepareLocked();
    if (prepared != cf::kStatusOk) return prepared;
    // From its own output function the session must not wait for itself.
    if (std::this_thread::get_id() != workerId_)
        changed_.wait(lock, [&] { return invalidated_ || queue_.size() < kMaxPendingFrames; });
    if (invalidated_) return kStatusInvalidSession;
    job.surface = takeSurfaceLocked();
    lock.unlock();

    bool converted = false;
    if (cv::PixelBufferLockBaseAddress(image, cv::kLockReadOnly) == cf::kStatusOk) {
        converted = internal::H264Encoder::ToI420(cv::PixelBufferGetBaseAddress(image),
                                                  int(cv::PixelBufferGetBytesPerRow(image)), width_, height_,
                                                  job.surface->data());
        cv::PixelBufferUnlockBaseAddress(image, cv::kLockReadOnly);
    }

    lock.lock();
    if (!converted) {
        surfaces_.push_back(std::move(job.surface));
        return kStatusEncoderFailed;
    }
    if (invalidated_) return kStatusInvalidSession;
    queue_.push_back(std::move(job));
    changed_.notify_all();
    return cf::kStatusOk;
}

cf::Status SessionCore::complete(cm::Time until) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == workerId_) return kStatusWrongThread;
    changed_.wait(lock, [&] {
        if (invalidated_) return true;
        if (busy_ && NotAfter(busyTime_, until)) return false;
        return std::none_of(queue_.begin(), queue_.end(),
                            [&](const Job& job) { return NotAfter(job.presentationTime, until); });
    });
    return invalidated_ ? kStatusInvalidSession : cf::kStatusOk;
}

void SessionCore::invalidate() {
    std::deque<Job> dropped;
    std::thread worker;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        invalidated_ = true;
        dropped.swap(queue_);
        worker = std::move(worker_);
        changed_.notify_all();
        if (std::this_thread::get_id() == workerId_) {
            // Called from the output function: the thread ends when it returns.
            if (worker.joinable()) worker.detach();
            return;
        }
        if (!worker.joinable()) {
            // Another caller is joining; wait for the thread all the same.
            changed_.wait(lock, [&] { return workerDone_; });
            return;
        }
    }
    worker.join();
}

void SessionCore::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return invalidated_ || !queue_.empty(); });
        if (invalidated_) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        busyTime_ = job.presentationTime;
        changed_.notify_all();
        lock.unlock();
        process(job);
        lock.lock();
        surfaces_.push_back(std::move(job.surface));
        busy_ = false;
        changed_.notify_all();
    }
    workerDone_ = true;
    changed_.notify_all();
}

void SessionCore::process(Job& job) {
    internal::H264Encoder::Frame frame;
    const int64_t timeMs = int64_t(std::llround(cm::TimeGetSeconds(job.presentationTime) * 1000));
    const bool ok = encoder_.Encode(job.surface->data(), job.forceKeyFrame, timeMs, frame);
    if (!ok) return deliver(job, kStatusEncoderFailed, 0, nullptr);
    if (frame.skipped) return deliver(job, cf::kStatusOk, kEncodeInfoFrameDropped, nullptr);

    if (!frame.parameterSets.empty() && frame.parameterSets != parameterSets_) {
        std::vector<const uint8_t*> sets;
        std::vector<size_t> sizes;
        for (const auto& set : frame.parameterSets) {
            sets.push_back(set.data());
            sizes.push_back(set.size());
        }
        cm::FormatDescriptionRef made = nullptr;
        if (cm::VideoFormatDescriptionCreateFromH264ParameterSets(sets.size(), sets.data(), sizes.data(), 4,
                                                                  &made) == cf::kStatusOk) {
            description_ = Ref<const cm::FormatDescription>(static_cast<const cm::FormatDescription*>(made));
            parameterSets_ = std::move(frame.parameterSets);
        }
    }

    Ref<cf::Dictionary> attachment(cf::DictionaryCreateMutable());
    if (!frame.idr)
        cf::DictionarySetValue(attachment.get(), cm::kSampleAttachmentKeyNotSync, cf::kBooleanTrue);
    const cf::TypeRef entries[] = {attachment.get()};
    Ref<const cf::Array> attachments(static_cast<const cf::Array*>(cf::ArrayCreate(entries, 1)));
    Ref<const cm::BlockBuffer> block(static_cast<const cm::BlockBuffer*>(
        cm::BlockBufferCreateWithData(frame.nalUnits.data(), frame.nalUnits.size())));
    cm::SampleBufferRef sample = nullptr;
    if (cm::SampleBufferCreate(block.get(), description_.get(), 1, job.presentationTime, attachments.get(),
                               &sample) != cf::kStatusOk)
        return deliver(job, kStatusEncoderFailed, 0, nullptr);
    deliver(job, cf::kStatusOk, 0, sample);
    cf::Release(sample);
}

void SessionCore::deliver(const Job& job, cf::Status status, EncodeInfoFlags flags,
                          cm::SampleBufferRef sample) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return;
    }
    callback_(refCon_, job.sourceFrameRefCon, status, flags, sample);
}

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
    if (status == cf::kStatusOk && infoFlagsOut != nullptr) *infoFlagsOut = kEncodeInfoAsynchronous;
    return status;
}

cf::Status CompressionSessionCompleteFrames(CompressionSessionRef session, cm::Time completeUntil) {
    SessionCore* core = CoreOf(session);
    return core == nullptr ? cf::kStatusParameterError : core->complete(completeUntil);
}

void CompressionSessionInvalidate(CompressionSessionRef session) {
    if (SessionCore* core = CoreOf(session)) core->invalidate();
}

}  // namespace vt
