#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/CoreFoundation.h"
#include "platform/CoreMedia.h"
#include "platform/Export.h"

// Pixel buffers: 32-bit BGRA pictures (byte 0 blue) whose rows lie their own stride
// apart, which may be more than width x 4. Their pixels are reachable only while the
// base address is locked.
namespace cv {

constexpr uint32_t kPixelFormat32BGRA = cm::FourCC("BGRA");
constexpr uint32_t kLockReadOnly = 1;

constexpr cf::Status kStatusInvalidPixelFormat = -201;
constexpr cf::Status kStatusInvalidSize = -202;
constexpr cf::Status kStatusNotLocked = -203;

// Attribute keys of pixel buffers and of an encoder's source images (numbers).
PLATFORM_EXPORT extern const char* const kPixelBufferWidthKey;
PLATFORM_EXPORT extern const char* const kPixelBufferHeightKey;
PLATFORM_EXPORT extern const char* const kPixelBufferPixelFormatTypeKey;

// attributes may be null; width, height and format are the arguments'.
PLATFORM_EXPORT cf::Status PixelBufferCreate(size_t width, size_t height, uint32_t pixelFormat,
                                             cf::DictionaryRef attributes, PixelBufferRef* bufferOut);
// A buffer over pixels that the caller owns: nothing is copied, and `releaseCallback` (may
// be null) is called with `releaseRefCon` and the base address once the last reference is
// gone, after which the buffer never touches the pixels again. The caller keeps the
// pixels valid until then. bytesPerRow must be at least width x 4.
using PixelBufferReleaseBytesCallback = void (*)(void* releaseRefCon, const void* baseAddress);
PLATFORM_EXPORT cf::Status PixelBufferCreateWithBytes(size_t width, size_t height, uint32_t pixelFormat,
                                                      void* baseAddress, size_t bytesPerRow,
                                                      PixelBufferReleaseBytesCallback releaseCallback,
                                                      void* releaseRefCon, cf::DictionaryRef attributes,
                                                      PixelBufferRef* bufferOut);
PLATFORM_EXPORT void PixelBufferRelease(PixelBufferRef buffer);

PLATFORM_EXPORT cf::Status PixelBufferLockBaseAddress(PixelBufferRef buffer, uint32_t lockFlags);
// lockFlags must match those of the lock being ended.
PLATFORM_EXPORT cf::Status PixelBufferUnlockBaseAddress(PixelBufferRef buffer, uint32_t lockFlags);
// Null while the buffer is not locked.
PLATFORM_EXPORT uint8_t* PixelBufferGetBaseAddress(PixelBufferRef buffer);
PLATFORM_EXPORT size_t PixelBufferGetBytesPerRow(PixelBufferRef buffer);
PLATFORM_EXPORT size_t PixelBufferGetWidth(PixelBufferRef buffer);
PLATFORM_EXPORT size_t PixelBufferGetHeight(PixelBufferRef buffer);
PLATFORM_EXPORT uint32_t PixelBufferGetPixelFormatType(PixelBufferRef buffer);

}  // namespace cv
