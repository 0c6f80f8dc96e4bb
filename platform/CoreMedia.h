#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/CoreFoundation.h"
#include "platform/Export.h"

// Media samples: times, block buffers of bytes, format descriptions and sample
// buffers holding either bytes or one pixel buffer. All are cf objects.
namespace cv {
class PixelBuffer;
using PixelBufferRef = PixelBuffer*;
}  // namespace cv

namespace cm {

constexpr cf::Status kStatusNoSuchParameterSet = -101;
constexpr cf::Status kStatusBadRange = -102;

constexpr uint32_t FourCC(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

// value / timescale seconds; invalid unless kTimeFlagValid is set.
struct Time {
    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
};
constexpr uint32_t kTimeFlagValid = 1;
constexpr Time kTimeInvalid{};
PLATFORM_EXPORT Time TimeMake(int64_t value, int32_t timescale);
PLATFORM_EXPORT double TimeGetSeconds(Time time);  // NaN when invalid
PLATFORM_EXPORT bool TimeIsValid(Time time);

class BlockBuffer;
class FormatDescription;
class SampleBuffer;
using BlockBufferRef = const BlockBuffer*;
using FormatDescriptionRef = const FormatDescription*;
using SampleBufferRef = const SampleBuffer*;

// A block buffer owns one contiguous copy of the bytes it was made from.
PLATFORM_EXPORT BlockBufferRef BlockBufferCreateWithData(const void* data, size_t length);
PLATFORM_EXPORT size_t BlockBufferGetDataLength(BlockBufferRef block);
// Lends the bytes from offset on: lengthAtOffset bytes are contiguous there, totalLength
// is the whole buffer. Any out-pointer may be null.
PLATFORM_EXPORT cf::Status BlockBufferGetDataPointer(BlockBufferRef block, size_t offset,
                                                     size_t* lengthAtOffset, size_t* totalLength,
                                                     const uint8_t** dataPointer);
PLATFORM_EXPORT cf::Status BlockBufferCopyDataBytes(BlockBufferRef block, size_t offset, size_t length,
                                                    void* destination);

// Video described by its H.264 parameter sets (sequence, then picture parameter sets,
// each without a start code); NAL units of its samples carry 4-byte length prefixes.
PLATFORM_EXPORT cf::Status VideoFormatDescriptionCreateFromH264ParameterSets(
    size_t count, const uint8_t* const* parameterSets, const size_t* sizes, int nalUnitHeaderLength,
    FormatDescriptionRef* descriptionOut);
// Any out-pointer may be null; the count and the header length are written whatever
// the index, the parameter set only when index < count (else kStatusNoSuchParameterSet).
PLATFORM_EXPORT cf::Status VideoFormatDescriptionGetH264ParameterSetAtIndex(FormatDescriptionRef description,
                                                                            size_t index,
                                                                            const uint8_t** parameterSetOut,
                                                                            size_t* sizeOut, size_t* countOut,
                                                                            int* nalUnitHeaderLengthOut);

constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};
PLATFORM_EXPORT cf::Status AudioFormatDescriptionCreate(const AudioStreamBasicDescription& asbd,
                                                        FormatDescriptionRef* descriptionOut);
// Null when the description is not audio.
PLATFORM_EXPORT const AudioStreamBasicDescription* AudioFormatDescriptionGetStreamBasicDescription(
    FormatDescriptionRef description);

// A sample buffer of bytes (encoded video or audio). data and description may be null;
// attachments is an array of dictionaries, one per sample, or null for none. The buffer
// retains what it is given.
PLATFORM_EXPORT cf::Status SampleBufferCreate(BlockBufferRef data, FormatDescriptionRef description,
                                              int64_t numSamples, Time presentationTime,
                                              cf::ArrayRef attachments, SampleBufferRef* sampleOut);
PLATFORM_EXPORT cf::Status SampleBufferCreateForImageBuffer(cv::PixelBufferRef image, Time presentationTime,
                                                            SampleBufferRef* sampleOut);

PLATFORM_EXPORT Time SampleBufferGetPresentationTimeStamp(SampleBufferRef sample);
PLATFORM_EXPORT int64_t SampleBufferGetNumSamples(SampleBufferRef sample);
PLATFORM_EXPORT BlockBufferRef SampleBufferGetDataBuffer(SampleBufferRef sample);
PLATFORM_EXPORT FormatDescriptionRef SampleBufferGetFormatDescription(SampleBufferRef sample);
PLATFORM_EXPORT cv::PixelBufferRef SampleBufferGetImageBuffer(SampleBufferRef sample);
// The per-sample attachment dictionaries, or null when the sample has none; with
// createIfNecessary an array of empty dictionaries is made first.
PLATFORM_EXPORT cf::ArrayRef SampleBufferGetSampleAttachmentsArray(SampleBufferRef sample,
                                                                   bool createIfNecessary);

// Attachment of a sample that cannot be decoded without earlier samples (boolean true).
PLATFORM_EXPORT extern const char* const kSampleAttachmentKeyNotSync;

}  // namespace cm
