#pragma once

#include <cstdint>

#include "platform/CoreFoundation.h"
#include "platform/CoreMedia.h"
#include "platform/Export.h"
#include "platform/PixelBuffer.h"

// H.264 compression sessions. A session takes BGRA pixel buffers and hands each
// compressed frame, as a sample buffer of length-prefixed NAL units, to its output
// function on the session's own thread, in submission order, one output per accepted
// frame. The parameter sets travel in the sample's format description; samples of
// frames that are not IDR frames carry the NotSync attachment. 4:2:0 pictures have even
// sides: of an odd width or height the last column or row is left out (a side of 1 shows
// as 2). A real-time session keeps pace with its caller as a hardware encoder does: it
// holds the frame being encoded and the newest one waiting, and a frame still waiting when
// a newer one comes is dropped; its output, in its turn, has kEncodeInfoFrameDropped and
// no sample.
namespace vt {

class CompressionSession;
using CompressionSessionRef = CompressionSession*;

constexpr uint32_t kCodecTypeH264 = cm::FourCC("avc1");

constexpr cf::Status kStatusInvalidSession = -301;
constexpr cf::Status kStatusCodecNotFound = -302;
constexpr cf::Status kStatusPropertyNotSupported = -303;
constexpr cf::Status kStatusPropertyReadOnly = -304;
constexpr cf::Status kStatusEncoderFailed = -305;
constexpr cf::Status kStatusCouldNotCreateInstance = -306;
constexpr cf::Status kStatusWrongThread = -307;

using EncodeInfoFlags = uint32_t;
constexpr EncodeInfoFlags kEncodeInfoAsynchronous = 1u << 0;
constexpr EncodeInfoFlags kEncodeInfoFrameDropped = 1u << 1;

// Called on the session's thread for every accepted frame. status 0 and a sample
// buffer, or an error status (or a dropped frame) without one. The sample buffer is
// lent for the call; retain it to keep it.
using CompressionOutputCallback = void (*)(void* outputCallbackRefCon, void* sourceFrameRefCon,
                                           cf::Status status, EncodeInfoFlags infoFlags,
                                           cm::SampleBufferRef sampleBuffer);

// encoderSpecification and sourceImageBufferAttributes may be null; the only source
// pixel format is 32-bit BGRA. The session is released with cf::Release.
PLATFORM_EXPORT cf::Status CompressionSessionCreate(int32_t width, int32_t height, uint32_t codecType,
                                                    cf::DictionaryRef encoderSpecification,
                                                    cf::DictionaryRef sourceImageBufferAttributes,
                                                    CompressionOutputCallback outputCallback,
                                                    void* outputCallbackRefCon,
                                                    CompressionSessionRef* sessionOut);

// Properties are set before the first frame (or PrepareToEncodeFrames); afterwards
// kStatusPropertyReadOnly.
PLATFORM_EXPORT extern const char* const kPropertyKeyRealTime;              // boolean; false at creation
PLATFORM_EXPORT extern const char* const kPropertyKeyProfileLevel;          // one of the strings below
PLATFORM_EXPORT extern const char* const kPropertyKeyAllowFrameReordering;  // boolean; frames never reorder
PLATFORM_EXPORT extern const char* const kPropertyKeyAverageBitRate;        // number, bits per second
PLATFORM_EXPORT extern const char* const kPropertyKeyMaxKeyFrameInterval;   // number of frames; 0: none
PLATFORM_EXPORT extern const char* const kPropertyKeyExpectedFrameRate;     // number; 0: unknown
PLATFORM_EXPORT extern const cf::StringRef kProfileLevelH264ConstrainedBaselineAutoLevel;
PLATFORM_EXPORT extern const cf::StringRef kProfileLevelH264BaselineAutoLevel;
PLATFORM_EXPORT cf::Status SessionSetProperty(CompressionSessionRef session, const char* key,
                                              cf::TypeRef value);

PLATFORM_EXPORT cf::Status CompressionSessionPrepareToEncodeFrames(CompressionSessionRef session);

// Frame property: boolean true makes this frame an IDR frame.
PLATFORM_EXPORT extern const char* const kEncodeFrameOptionKeyForceKeyFrame;

// Takes one frame, which must have the session's size, into a surface of the session's
// own (converting it as a hardware encoder does) and returns, keeping no reference to the
// pixel buffer; the output follows on the session's thread. A session that is not
// real-time blocks while it already has several frames in hand; a real-time one never
// blocks, and a key frame forced on a frame it drops is forced on the next frame instead.
// infoFlagsOut may be null.
PLATFORM_EXPORT cf::Status CompressionSessionEncodeFrame(CompressionSessionRef session,
                                                         cv::PixelBufferRef imageBuffer,
                                                         cm::Time presentationTime, cm::Time duration,
                                                         cf::DictionaryRef frameProperties,
                                                         void* sourceFrameRefCon,
                                                         EncodeInfoFlags* infoFlagsOut);

// Returns once the output of every pending frame whose presentation time is at most
// completeUntil (every pending frame when it is invalid) has been delivered.
// kStatusWrongThread when called from the session's own output function.
PLATFORM_EXPORT cf::Status CompressionSessionCompleteFrames(CompressionSessionRef session,
                                                            cm::Time completeUntil);

// Drops the frames not yet encoded and waits for an output function that is running;
// no output function runs after it returns (when called from the output function
// itself: none after that call returns). Releasing the last reference invalidates too.
PLATFORM_EXPORT void CompressionSessionInvalidate(CompressionSessionRef session);

}  // namespace vt
