#include "media/MacVideoEncoder.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "media/NumericCast.h"
#include "platform/PixelBuffer.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr size_t kOutputReserve = 256;
constexpr int32_t kMicrosecondsPerSecond = 1000000;

// Owns one platform object reference for the length of a scope.
struct Owned {
    explicit Owned(cf::TypeRef ref) : ref(ref) {}
    ~Owned() { cf::Release(ref); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    cf::TypeRef ref;
};

void SetOwnedValue(cf::MutableDictionaryRef dict, const char* key, cf::TypeRef value) {
    cf::DictionarySetValue(dict, key, value);
    cf::Release(value);
}

// Width, height and BGRA, as both the session's source images and each buffer describe them.
cf::MutableDictionaryRef CreateImageAttributes(int32_t width, int32_t height) {
    cf::MutableDictionaryRef attributes = cf::DictionaryCreateMutable();
    SetOwnedValue(attributes, cv::kPixelBufferWidthKey, cf::NumberCreateSInt32(width));
    SetOwnedValue(attributes, cv::kPixelBufferHeightKey, cf::NumberCreateSInt32(height));
    SetOwnedValue(attributes, cv::kPixelBufferPixelFormatTypeKey,
                  cf::NumberCreateSInt32(static_cast<int32_t>(cv::kPixelFormat32BGRA)));
    return attributes;
}

// Products of the caller's numbers, computed wide so that none overflows, and clamped to
// the 32-bit integers the session takes.
int32_t ClampedProduct(int32_t value, int64_t factor) {
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{value} * factor, INT32_MIN, INT32_MAX));
}

void SetNumberProperty(vt::CompressionSessionRef session, const char* key, cf::NumberRef number) {
    vt::SessionSetProperty(session, key, number);
    cf::Release(number);
}

bool IsKeyFrame(cm::SampleBufferRef sample) {
    cf::ArrayRef attachments = cm::SampleBufferGetSampleAttachmentsArray(sample, false);
    if (attachments == nullptr || cf::ArrayGetCount(attachments) == 0) return false;
    cf::DictionaryRef first = cf::AsDictionary(cf::ArrayGetValueAtIndex(attachments, 0));
    return first != nullptr && cf::DictionaryGetValue(first, cm::kSampleAttachmentKeyNotSync) == nullptr;
}

// The sample's bytes as one range; `copy` holds them when the buffer is not contiguous.
// A sample without data, or whose data cannot be reached, is empty.
std::pair<const uint8_t*, size_t> SampleBytes(cm::SampleBufferRef sample, std::vector<uint8_t>& copy) {
    cm::BlockBufferRef block = cm::SampleBufferGetDataBuffer(sample);
    if (block == nullptr) return {nullptr, 0};
    size_t contiguous = 0, total = 0;
    const uint8_t* data = nullptr;
    if (cm::BlockBufferGetDataPointer(block, 0, &contiguous, &total, &data) != cf::kStatusOk || data == nullptr)
        return {nullptr, 0};
    if (contiguous >= total) return {data, total};
    copy.resize(total);
    if (cm::BlockBufferCopyDataBytes(block, 0, total, copy.data()) != cf::kStatusOk) return {nullptr, 0};
    return {copy.data(), total};
}

void AppendUnit(std::vector<uint8_t>& out, const uint8_t* unit, size_t size) {
    out.insert(out.end(), kStartCode, kStartCode + sizeof(kStartCode));
    out.insert(out.end(), unit, unit + size);
}

void AppendParameterSets(std::vector<uint8_t>& out, cm::SampleBufferRef sample) {
    cm::FormatDescriptionRef format = cm::SampleBufferGetFormatDescription(sample);
    if (format == nullptr) return;
    size_t count = 0;
    if (cm::VideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count, nullptr) !=
        cf::kStatusOk)
        return;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* set = nullptr;
        size_t size = 0;
        if (cm::VideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &size, nullptr, nullptr) !=
                cf::kStatusOk ||
            set == nullptr || size == 0)
            continue;
        AppendUnit(out, set, size);
        if ((set[0] & 0x1F) == 7 && size >= 4)
            qvrlog::Print(
                "[QVR-VT] SPS: profile_idc=%02x constraint=%02x level_idc=%02x "
                "(profile-level-id=%02x%02x%02x)\n",
                set[1], set[2], set[3], set[1], set[2], set[3]);
    }
}

// Length-prefixed NAL units to start-code form (ISO/IEC 14496-15 5.3.4 to ITU-T H.264
// Annex B). A zero length or one that runs past the data ends the walk; what came before
// stays. Returns the number of units appended.
int AppendLengthPrefixedUnits(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    int units = 0;
    size_t at = 0;
    while (size - at >= 4) {
        const size_t length = size_t{data[at]} << 24 | size_t{data[at + 1]} << 16 | size_t{data[at + 2]} << 8 |
                              size_t{data[at + 3]};
        if (length == 0 || length > size - at - 4) break;
        AppendUnit(out, data + at + 4, length);
        ++units;
        at += 4 + length;
    }
    return units;
}

}  // namespace

std::unique_ptr<IVideoEncoder> CreateVideoEncoder() {
    return std::make_unique<MacVideoEncoder>();
}

void SetVideoEncoderCallback(IVideoEncoder* encoder, EncodedFrameCallback callback) {
    auto* h264 = dynamic_cast<MacVideoEncoder*>(encoder);
    if (h264 == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(h264->callbackMutex);
        std::swap(h264->callback, callback);
    }
    // The replaced callback is released here, outside the lock.
}

MacVideoEncoder::~MacVideoEncoder() {
    Shutdown();
}

bool MacVideoEncoder::Init(int32_t width, int32_t height, int32_t fps, int32_t bitrateKbps) {
    if (session != nullptr) return true;

    Owned attributes(CreateImageAttributes(width, height));
    vt::CompressionSessionRef created = nullptr;
    const cf::Status status = vt::CompressionSessionCreate(
        width, height, vt::kCodecTypeH264, nullptr, static_cast<cf::DictionaryRef>(attributes.ref),
        &MacVideoEncoder::OutputCallback, this, &created);
    if (status != cf::kStatusOk || created == nullptr) {
        // A failed creation may still have handed out a session: release it, so that no
        // half-made session makes a later Init report success while every Encode fails.
        if (created != nullptr) {
            vt::CompressionSessionInvalidate(created);
            cf::Release(created);
        }
        qvrlog::Print("[QVR-Encoder] VTCompressionSessionCreate failed: %d\n", static_cast<int>(status));
        return false;
    }
    session = created;

    vt::SessionSetProperty(session, vt::kPropertyKeyRealTime, cf::kBooleanTrue);
    vt::SessionSetProperty(session, vt::kPropertyKeyProfileLevel, vt::kProfileLevelH264ConstrainedBaselineAutoLevel);
    vt::SessionSetProperty(session, vt::kPropertyKeyAllowFrameReordering, cf::kBooleanFalse);
    SetNumberProperty(session, vt::kPropertyKeyAverageBitRate, cf::NumberCreateSInt32(ClampedProduct(bitrateKbps, 1000)));
    SetNumberProperty(session, vt::kPropertyKeyMaxKeyFrameInterval, cf::NumberCreateSInt32(ClampedProduct(fps, 2)));
    SetNumberProperty(session, vt::kPropertyKeyExpectedFrameRate, cf::NumberCreateFloat32(static_cast<float>(fps)));
    vt::CompressionSessionPrepareToEncodeFrames(session);

    initialized.store(true);
    qvrlog::Print("[QVR-Encoder] VideoToolbox H.264 encoder initialized %dx%d@%dfps %dkbps\n", width, height, fps,
                  bitrateKbps);
    return true;
}

bool MacVideoEncoder::Encode(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                             int64_t timestampUs, bool forceKeyframe) {
    if (session == nullptr || !initialized.load()) return false;
    if (width <= 0 || height <= 0) return false;

    cv::PixelBufferRef buffer = LendOrCopy(data, stride, width, height);
    if (buffer == nullptr) return false;

    cf::MutableDictionaryRef frameProperties = nullptr;
    if (forceKeyframe) {
        frameProperties = cf::DictionaryCreateMutable();
        cf::DictionarySetValue(frameProperties, vt::kEncodeFrameOptionKeyForceKeyFrame, cf::kBooleanTrue);
    }
    const cm::Time presentationTime = cm::TimeMake(timestampUs, kMicrosecondsPerSecond);
    const cf::Status status = vt::CompressionSessionEncodeFrame(session, buffer, presentationTime, cm::kTimeInvalid,
                                                                frameProperties, nullptr, nullptr);
    cf::Release(frameProperties);
    cv::PixelBufferRelease(buffer);
    // A service that still holds the frame has yet to read it; the caller's pixels are
    // valid only until this returns, so wait until it has encoded it.
    if (framesLent.load() != 0) vt::CompressionSessionCompleteFrames(session, presentationTime);
    return status == cf::kStatusOk;
}

cv::PixelBufferRef MacVideoEncoder::LendOrCopy(const uint8_t* data, int32_t stride, int32_t width, int32_t height) {
    Owned attributes(CreateImageAttributes(width, height));
    const auto attributesRef = static_cast<cf::DictionaryRef>(attributes.ref);
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), rowBytes = w * 4;
    cv::PixelBufferRef buffer = nullptr;
    // Rows in top-down order are lent to the service for the length of this call, not
    // copied: the frame is read once, by the service's conversion.
    if (stride > 0 && static_cast<size_t>(stride) >= rowBytes) {
        if (cv::PixelBufferCreateWithBytes(w, h, cv::kPixelFormat32BGRA, const_cast<uint8_t*>(data),
                                           static_cast<size_t>(stride), &MacVideoEncoder::FrameReleased, this,
                                           attributesRef, &buffer) != cf::kStatusOk)
            return nullptr;
        framesLent.fetch_add(1);
        return buffer;
    }
    // Any other row order goes into a buffer of the service's own layout, row by row.
    if (cv::PixelBufferCreate(w, h, cv::kPixelFormat32BGRA, attributesRef, &buffer) != cf::kStatusOk) return nullptr;
    if (cv::PixelBufferLockBaseAddress(buffer, 0) != cf::kStatusOk) {
        cv::PixelBufferRelease(buffer);
        return nullptr;
    }
    uint8_t* base = cv::PixelBufferGetBaseAddress(buffer);
    const size_t bufferRowBytes = cv::PixelBufferGetBytesPerRow(buffer);
    for (size_t row = 0; row < h; ++row)
        std::memcpy(base + row * bufferRowBytes, data + static_cast<ptrdiff_t>(row) * stride, rowBytes);
    cv::PixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

void MacVideoEncoder::FrameReleased(void* refCon, const void* /*baseAddress*/) {
    static_cast<MacVideoEncoder*>(refCon)->framesLent.fetch_sub(1);
}

void MacVideoEncoder::OutputCallback(void* refCon, void* /*sourceFrameRefCon*/, cf::Status status,
                                     vt::EncodeInfoFlags /*infoFlags*/, cm::SampleBufferRef sample) {
    if (status != cf::kStatusOk || sample == nullptr) return;
    auto* self = static_cast<MacVideoEncoder*>(refCon);
    EncodedFrameCallback deliver;
    {
        std::lock_guard<std::mutex> lock(self->callbackMutex);
        deliver = self->callback;
    }
    if (!deliver) return;

    const bool keyframe = IsKeyFrame(sample);
    const int64_t timestampUs = SaturatingTruncate<int64_t>(
        cm::TimeGetSeconds(cm::SampleBufferGetPresentationTimeStamp(sample)) * kMicrosecondsPerSecond);
    std::vector<uint8_t> copy;
    const auto [data, size] = SampleBytes(sample, copy);

    std::vector<uint8_t> out;
    out.reserve(size + kOutputReserve);
    if (keyframe) AppendParameterSets(out, sample);
    const int units = AppendLengthPrefixedUnits(out, data, size);
    if (out.empty()) return;

    const int64_t n = self->outputCount.fetch_add(1) + 1;
    if (n < 6 || n % 200 == 0)
        qvrlog::Print("[QVR-VT] OutputCallback #%lld: AU %zu bytes, %d NALs, key=%d, ts=%lld\n",
                      static_cast<long long>(n), out.size(), units, keyframe ? 1 : 0,
                      static_cast<long long>(timestampUs));

    EncodedFrame frame;
    frame.data = out.data();
    frame.size = static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX));
    frame.timestampUs = timestampUs;
    frame.keyframe = keyframe;
    deliver(frame);
}

void MacVideoEncoder::Flush() {
    if (session != nullptr) vt::CompressionSessionCompleteFrames(session, cm::kTimeInvalid);
}

void MacVideoEncoder::Shutdown() {
    initialized.store(false);
    if (session == nullptr) return;
    vt::CompressionSessionInvalidate(session);
    cf::Release(session);
    session = nullptr;
}
