/*
 * Creates, locks and describes 32-bit BGRA pixel buffers behind opaque references that each
 * function first checks with AsPixels. A buffer either owns pixels allocated with 64-byte-aligned
 * rows or wraps caller memory and hands it back through a callback when destroyed. Read and write
 * locks are separate atomic counters, and the base address is given out only while either counter
 * is above zero.
 */
#include "platform/PixelBuffer.h"

#include <cstdlib>
#include <new>

#include "platform/internal/Media.h"

namespace cv {

using cf::internal::Kind;

const char* const kPixelBufferWidthKey = "Width";
const char* const kPixelBufferHeightKey = "Height";
const char* const kPixelBufferPixelFormatTypeKey = "PixelFormatType";

namespace {

// Rows start on 64-byte boundaries, as hardware surfaces do; so a row is often longer
// than its pixels.
constexpr size_t kRowAlignment = 64;

// Throws rather than returning null so that the constructor's failure reaches PixelBufferCreate's
// catch. Every size it gets there is a multiple of 64, because rowBytes is rounded up to 64, as
// aligned_alloc expects.
uint8_t* AllocatePixels(size_t size) {
    void* memory = std::aligned_alloc(kRowAlignment, size);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(memory);
}

PixelBuffer* AsPixels(PixelBufferRef ref) {
    return cf::internal::Downcast<PixelBuffer>(ref, Kind::PixelBuffer);
}

}  // namespace

// Owns its pixels, so the destructor frees them and no release callback is kept.
PixelBuffer::PixelBuffer(size_t w, size_t h, size_t rowBytes)
    : Object(Kind::PixelBuffer),
      width(w),
      height(h),
      bytesPerRow(rowBytes),
      pixels(AllocatePixels(rowBytes * h)),
      ownsPixels(true),
      release(nullptr),
      releaseRefCon(nullptr) {}

// Wraps caller memory: ownsPixels is false, so the destructor only reports the pixels through
// `done`, which may be null.
PixelBuffer::PixelBuffer(size_t w, size_t h, size_t rowBytes, uint8_t* bytes, PixelBufferReleaseBytesCallback done,
                         void* doneRefCon)
    : Object(Kind::PixelBuffer),
      width(w),
      height(h),
      bytesPerRow(rowBytes),
      pixels(bytes),
      ownsPixels(false),
      release(done),
      releaseRefCon(doneRefCon) {}

// An owned block goes back to free, which matches aligned_alloc. Borrowed bytes are handed to the
// callback together with its refcon.
PixelBuffer::~PixelBuffer() {
    if (ownsPixels)
        std::free(pixels);
    else if (release != nullptr)
        release(releaseRefCon, pixels);
}

namespace {

constexpr size_t kMaxSide = 16384;

// 16384 a side keeps width x 4 x height within 2^30 bytes, so the size arithmetic does not
// overflow.
cf::Status CheckShape(size_t width, size_t height, uint32_t pixelFormat) {
    if (pixelFormat != kPixelFormat32BGRA) return kStatusInvalidPixelFormat;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return kStatusInvalidSize;
    return cf::kStatusOk;
}

}  // namespace

cf::Status PixelBufferCreate(size_t width, size_t height, uint32_t pixelFormat,
                             cf::DictionaryRef /*attributes*/, PixelBufferRef* bufferOut) {
    if (bufferOut == nullptr) return cf::kStatusParameterError;
    *bufferOut = nullptr;
    if (const cf::Status shape = CheckShape(width, height, pixelFormat); shape != cf::kStatusOk) return shape;
    // Rounds the row up to a multiple of 64 bytes, e.g. width 100 gives 400 bytes, and (400 + 63)
    // / 64 * 64 = 448.
    const size_t rowBytes = (width * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    try {
        *bufferOut = new PixelBuffer(width, height, rowBytes);
    } catch (const std::bad_alloc&) {
        return cf::kStatusAllocationFailed;
    }
    return cf::kStatusOk;
}

cf::Status PixelBufferCreateWithBytes(size_t width, size_t height, uint32_t pixelFormat, void* baseAddress,
                                      size_t bytesPerRow, PixelBufferReleaseBytesCallback releaseCallback,
                                      void* releaseRefCon, cf::DictionaryRef /*attributes*/,
                                      PixelBufferRef* bufferOut) {
    if (bufferOut == nullptr) return cf::kStatusParameterError;
    *bufferOut = nullptr;
    if (const cf::Status shape = CheckShape(width, height, pixelFormat); shape != cf::kStatusOk) return shape;
    // Caller rows may be longer than the pixels, but not shorter.
    if (baseAddress == nullptr || bytesPerRow < width * 4) return cf::kStatusParameterError;
    try {
        *bufferOut = new PixelBuffer(width, height, bytesPerRow, static_cast<uint8_t*>(baseAddress),
                                     releaseCallback, releaseRefCon);
    } catch (const std::bad_alloc&) {
        return cf::kStatusAllocationFailed;
    }
    return cf::kStatusOk;
}

void PixelBufferRelease(PixelBufferRef buffer) {
    cf::Release(buffer);
}

// Each lock only raises a counter, so locks nest and readers and writers can overlap.
cf::Status PixelBufferLockBaseAddress(PixelBufferRef ref, uint32_t lockFlags) {
    PixelBuffer* buffer = AsPixels(ref);
    if (buffer == nullptr) return cf::kStatusParameterError;
    (lockFlags & kLockReadOnly ? buffer->readLocks : buffer->writeLocks).fetch_add(1);
    return cf::kStatusOk;
}

cf::Status PixelBufferUnlockBaseAddress(PixelBufferRef ref, uint32_t lockFlags) {
    PixelBuffer* buffer = AsPixels(ref);
    if (buffer == nullptr) return cf::kStatusParameterError;
    auto& locks = lockFlags & kLockReadOnly ? buffer->readLocks : buffer->writeLocks;
    // The compare-exchange loop never takes a counter below zero, even when unlocks race.
    // Unlocking a counter that is already at zero returns kStatusNotLocked and changes nothing.
    int held = locks.load();
    do {
        if (held == 0) return kStatusNotLocked;
    } while (!locks.compare_exchange_weak(held, held - 1));
    return cf::kStatusOk;
}

uint8_t* PixelBufferGetBaseAddress(PixelBufferRef ref) {
    PixelBuffer* buffer = AsPixels(ref);
    // A lock of either kind is enough to give out the address.
    if (buffer == nullptr || (buffer->readLocks.load() == 0 && buffer->writeLocks.load() == 0))
        return nullptr;
    return buffer->pixels;
}

size_t PixelBufferGetBytesPerRow(PixelBufferRef ref) {
    PixelBuffer* buffer = AsPixels(ref);
    return buffer == nullptr ? 0 : buffer->bytesPerRow;
}

size_t PixelBufferGetWidth(PixelBufferRef ref) {
    PixelBuffer* buffer = AsPixels(ref);
    return buffer == nullptr ? 0 : buffer->width;
}

size_t PixelBufferGetHeight(PixelBufferRef ref) {
    PixelBuffer* buffer = AsPixels(ref);
    return buffer == nullptr ? 0 : buffer->height;
}

uint32_t PixelBufferGetPixelFormatType(PixelBufferRef ref) {
    // CheckShape admits only BGRA, so every valid buffer reports that format.
    return AsPixels(ref) == nullptr ? 0 : kPixelFormat32BGRA;
}

}  // namespace cv
