/*
 * Implements the media objects over internal object types. Each public handle is checked by kind
 * with a downcast before use, so a handle of another kind is treated like null. Block buffers copy
 * their bytes at creation and later lend or copy them back by range. A format description holds
 * either H.264 parameter sets or one audio stream description, told apart by isAudio. Sample
 * buffers hold references to what they are given. Their attachments array is made lazily and
 * published with a compare-and-swap, so concurrent callers all get one array.
 */
#include "platform/CoreMedia.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/internal/Media.h"

namespace cm {

using cf::internal::Kind;
using cf::internal::Ref;

// Key of the per-sample attachment dictionaries; dictionaries are looked up by this text.
const char* const kSampleAttachmentKeyNotSync = "NotSync";

// A non-positive timescale yields kTimeInvalid, so TimeGetSeconds never divides by zero;
// TimeMake(3003, 30000) is 0.1001 seconds.
Time TimeMake(int64_t value, int32_t timescale) {
    if (timescale <= 0) return kTimeInvalid;
    return Time{value, timescale, kTimeFlagValid};
}

// Needs both the flag and a positive timescale, so a hand-built Time with the flag set but
// timescale 0 is still invalid.
bool TimeIsValid(Time time) {
    return (time.flags & kTimeFlagValid) != 0 && time.timescale > 0;
}

// Example: value 90000 at timescale 90000 gives 1.0; an invalid time gives NaN, which compares
// false with everything.
double TimeGetSeconds(Time time) {
    if (!TimeIsValid(time)) return std::numeric_limits<double>::quiet_NaN();
    return double(time.value) / double(time.timescale);
}

// With length 0 the copied range is empty and data is not read, which is why
// BlockBufferCreateWithData lets null data through then.
BlockBuffer::BlockBuffer(const void* data, size_t length)
    : Object(Kind::BlockBuffer),
      bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length) {}

// Only attachments is released by hand because it is held as an atomic raw pointer; the other
// members are held through Ref.
SampleBuffer::~SampleBuffer() {
    cf::Release(attachments.load());
}

namespace {
// Each helper yields null for a null handle or one of another kind; the callers turn that into a
// parameter error or an empty result.
const BlockBuffer* AsBlock(BlockBufferRef ref) {
    return cf::internal::Downcast<const BlockBuffer>(ref, Kind::BlockBuffer);
}
const FormatDescription* AsDescription(FormatDescriptionRef ref) {
    return cf::internal::Downcast<const FormatDescription>(ref, Kind::FormatDescription);
}
const SampleBuffer* AsSample(SampleBufferRef ref) {
    return cf::internal::Downcast<const SampleBuffer>(ref, Kind::SampleBuffer);
}
}  // namespace

// Null data is rejected only when bytes are asked for; null with length 0 makes an empty buffer.
// The caller owns the result.
BlockBufferRef BlockBufferCreateWithData(const void* data, size_t length) {
    if (data == nullptr && length > 0) return nullptr;
    return new BlockBuffer(data, length);
}

// A bad handle and an empty buffer both give 0.
size_t BlockBufferGetDataLength(BlockBufferRef ref) {
    const BlockBuffer* block = AsBlock(ref);
    return block == nullptr ? 0 : block->bytes.size();
}

cf::Status BlockBufferGetDataPointer(BlockBufferRef ref, size_t offset, size_t* lengthAtOffset,
                                     size_t* totalLength, const uint8_t** dataPointer) {
    const BlockBuffer* block = AsBlock(ref);
    if (block == nullptr) return cf::kStatusParameterError;
    const size_t total = block->bytes.size();
    // The offset must name an existing byte, except offset 0 of an empty buffer, which succeeds
    // with lengthAtOffset 0. For 10 bytes, offset 4 gives lengthAtOffset 6, and offset 10 gives
    // kStatusBadRange.
    if (offset > total || (offset == total && total > 0)) return kStatusBadRange;
    // Out-pointers are written only on success.
    if (lengthAtOffset != nullptr) *lengthAtOffset = total - offset;
    if (totalLength != nullptr) *totalLength = total;
    if (dataPointer != nullptr) *dataPointer = block->bytes.data() + offset;
    return cf::kStatusOk;
}

cf::Status BlockBufferCopyDataBytes(BlockBufferRef ref, size_t offset, size_t length, void* destination) {
    const BlockBuffer* block = AsBlock(ref);
    if (block == nullptr || (destination == nullptr && length > 0)) return cf::kStatusParameterError;
    // The offset is checked first so that size - offset cannot underflow, and the length is
    // compared with the remainder so a huge length cannot wrap around. For 10 bytes, offset 8 with
    // length 2 succeeds and length 3 fails.
    if (offset > block->bytes.size() || length > block->bytes.size() - offset) return kStatusBadRange;
    if (length > 0) std::memcpy(destination, block->bytes.data() + offset, length);
    return cf::kStatusOk;
}

cf::Status VideoFormatDescriptionCreateFromH264ParameterSets(size_t count,
                                                             const uint8_t* const* parameterSets,
                                                             const size_t* sizes, int nalUnitHeaderLength,
                                                             FormatDescriptionRef* descriptionOut) {
    // At least two parameter sets are required, and the header length must be 1, 2 or 4 bytes.
    if (descriptionOut == nullptr || count < 2 || parameterSets == nullptr || sizes == nullptr)
        return cf::kStatusParameterError;
    if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4)
        return cf::kStatusParameterError;
    // desc is handed to the caller through leak() only after every set has been accepted.
    Ref<FormatDescription> desc(new FormatDescription());
    for (size_t i = 0; i < count; ++i) {
        if (parameterSets[i] == nullptr || sizes[i] == 0) return cf::kStatusParameterError;
        // Each set is copied, so the caller's arrays may be freed after the call.
        desc->parameterSets.emplace_back(parameterSets[i], parameterSets[i] + sizes[i]);
    }
    desc->nalUnitHeaderLength = nalUnitHeaderLength;
    *descriptionOut = desc.leak();
    return cf::kStatusOk;
}

cf::Status VideoFormatDescriptionGetH264ParameterSetAtIndex(FormatDescriptionRef ref, size_t index,
                                                            const uint8_t** parameterSetOut, size_t* sizeOut,
                                                            size_t* countOut, int* nalUnitHeaderLengthOut) {
    const FormatDescription* desc = AsDescription(ref);
    // Audio descriptions are rejected before any out-pointer is written.
    if (desc == nullptr || desc->isAudio) return cf::kStatusParameterError;
    if (countOut != nullptr) *countOut = desc->parameterSets.size();
    if (nalUnitHeaderLengthOut != nullptr) *nalUnitHeaderLengthOut = desc->nalUnitHeaderLength;
    // When neither set pointer is asked for, the call only queries the count and the header
    // length, and it succeeds for any index.
    if (parameterSetOut == nullptr && sizeOut == nullptr) return cf::kStatusOk;
    // With two sets, index 2 returns kStatusNoSuchParameterSet, yet countOut has already been set
    // to 2.
    if (index >= desc->parameterSets.size()) return kStatusNoSuchParameterSet;
    if (parameterSetOut != nullptr) *parameterSetOut = desc->parameterSets[index].data();
    if (sizeOut != nullptr) *sizeOut = desc->parameterSets[index].size();
    return cf::kStatusOk;
}

cf::Status AudioFormatDescriptionCreate(const AudioStreamBasicDescription& asbd,
                                        FormatDescriptionRef* descriptionOut) {
    // Written as !(sampleRate > 0) so that NaN is rejected as well as zero and negative rates.
    if (descriptionOut == nullptr || asbd.channelsPerFrame == 0 || !(asbd.sampleRate > 0))
        return cf::kStatusParameterError;
    auto* desc = new FormatDescription();
    desc->isAudio = true;
    // The description keeps its own copy; the getter lends a pointer into it.
    desc->audio = asbd;
    *descriptionOut = desc;
    return cf::kStatusOk;
}

const AudioStreamBasicDescription* AudioFormatDescriptionGetStreamBasicDescription(FormatDescriptionRef ref) {
    const FormatDescription* desc = AsDescription(ref);
    return desc != nullptr && desc->isAudio ? &desc->audio : nullptr;
}

cf::Status SampleBufferCreate(BlockBufferRef data, FormatDescriptionRef description, int64_t numSamples,
                              Time presentationTime, cf::ArrayRef attachments, SampleBufferRef* sampleOut) {
    // numSamples 0 is allowed.
    if (sampleOut == nullptr || numSamples < 0) return cf::kStatusParameterError;
    // Null data or a null description is accepted, but a non-null handle of the wrong kind is
    // rejected.
    if ((data != nullptr && AsBlock(data) == nullptr) ||
        (description != nullptr && AsDescription(description) == nullptr))
        return cf::kStatusParameterError;
    auto* sample = new SampleBuffer();
    sample->data = Ref<const BlockBuffer>::retained(AsBlock(data));
    sample->description = Ref<const FormatDescription>::retained(AsDescription(description));
    sample->numSamples = numSamples;
    sample->presentationTime = presentationTime;
    // cf::Retain accepts null, so a sample made without attachments stores null here.
    sample->attachments.store(static_cast<const cf::Array*>(cf::Retain(attachments)));
    *sampleOut = sample;
    return cf::kStatusOk;
}

cf::Status SampleBufferCreateForImageBuffer(cv::PixelBufferRef image, Time presentationTime,
                                            SampleBufferRef* sampleOut) {
    // The image is required and must be a pixel buffer; such a sample has no data or description,
    // and counts as one sample.
    if (sampleOut == nullptr || cf::internal::Downcast<cv::PixelBuffer>(image, Kind::PixelBuffer) == nullptr)
        return cf::kStatusParameterError;
    auto* sample = new SampleBuffer();
    sample->image = Ref<cv::PixelBuffer>::retained(image);
    sample->numSamples = 1;
    sample->presentationTime = presentationTime;
    *sampleOut = sample;
    return cf::kStatusOk;
}

Time SampleBufferGetPresentationTimeStamp(SampleBufferRef ref) {
    const SampleBuffer* sample = AsSample(ref);
    return sample == nullptr ? kTimeInvalid : sample->presentationTime;
}

int64_t SampleBufferGetNumSamples(SampleBufferRef ref) {
    const SampleBuffer* sample = AsSample(ref);
    return sample == nullptr ? 0 : sample->numSamples;
}

// The getters lend the sample's objects without retaining them; a bad handle gives null, or 0 or
// kTimeInvalid above.
BlockBufferRef SampleBufferGetDataBuffer(SampleBufferRef ref) {
    const SampleBuffer* sample = AsSample(ref);
    return sample == nullptr ? nullptr : sample->data.get();
}

FormatDescriptionRef SampleBufferGetFormatDescription(SampleBufferRef ref) {
    const SampleBuffer* sample = AsSample(ref);
    return sample == nullptr ? nullptr : sample->description.get();
}

cv::PixelBufferRef SampleBufferGetImageBuffer(SampleBufferRef ref) {
    const SampleBuffer* sample = AsSample(ref);
    return sample == nullptr ? nullptr : sample->image.get();
}

cf::ArrayRef SampleBufferGetSampleAttachmentsArray(SampleBufferRef ref, bool createIfNecessary) {
    const SampleBuffer* sample = AsSample(ref);
    if (sample == nullptr) return nullptr;
    // Acquire pairs with the compare-and-swap below, so a reader that sees the array also sees its
    // dictionaries fully built.
    const cf::Array* current = sample->attachments.load(std::memory_order_acquire);
    if (current != nullptr || !createIfNecessary) return current;
    std::vector<cf::TypeRef> dicts;
    // At least one dictionary is made even when numSamples is 0; numSamples 3 gives three.
    for (int64_t i = 0; i < std::max<int64_t>(sample->numSamples, 1); ++i)
        dicts.push_back(cf::DictionaryCreateMutable());
    const cf::Array* made = cf::ArrayCreate(dicts.data(), dicts.size());
    // The array retained each dictionary, so dropping the creation references leaves the array as
    // their only owner.
    for (cf::TypeRef dict : dicts) cf::Release(dict);
    // Another thread may have made one first; keep that one.
    if (!sample->attachments.compare_exchange_strong(current, made)) {
        cf::Release(made);
        return current;
    }
    // Lent, not owned by the caller: the sample keeps the array until it is destroyed.
    return made;
}

}  // namespace cm
