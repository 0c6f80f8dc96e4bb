/*
 * Concrete objects behind the media handles: byte blocks, format descriptions, sample buffers and
 * pixel buffers. Each is a reference-counted cf object told apart by its Kind.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/CoreMedia.h"
#include "platform/PixelBuffer.h"
#include "platform/internal/Object.h"

namespace cm {

class BlockBuffer final : public cf::internal::Object {
public:
    BlockBuffer(const void* data, size_t length);
    std::vector<uint8_t> bytes;
};

class FormatDescription final : public cf::internal::Object {
public:
    FormatDescription() : Object(cf::internal::Kind::FormatDescription) {}
    bool isAudio = false;
    AudioStreamBasicDescription audio;
    std::vector<std::vector<uint8_t>> parameterSets;
    // Length-prefix size of NAL units. It is 4 by default, the same as the 4-byte length before
    // each of the encoder's NAL units.
    int nalUnitHeaderLength = 4;
};

class SampleBuffer final : public cf::internal::Object {
public:
    SampleBuffer() : Object(cf::internal::Kind::SampleBuffer) {}
    ~SampleBuffer() override;
    // Each Ref holds its own reference, released when the sample buffer is destroyed.
    cf::internal::Ref<const BlockBuffer> data;
    cf::internal::Ref<const FormatDescription> description;
    cf::internal::Ref<cv::PixelBuffer> image;
    int64_t numSamples = 0;
    Time presentationTime;
    // Made on first request; the pointer is published once and then only read.
    mutable std::atomic<const cf::Array*> attachments{nullptr};
};

}  // namespace cm

namespace cv {

class PixelBuffer final : public cf::internal::Object {
public:
    PixelBuffer(size_t width, size_t height, size_t bytesPerRow);
    // Over the caller's pixels, which stay the caller's.
    PixelBuffer(size_t width, size_t height, size_t bytesPerRow, uint8_t* pixels,
                PixelBufferReleaseBytesCallback release, void* releaseRefCon);
    ~PixelBuffer() override;
    const size_t width;
    const size_t height;
    const size_t bytesPerRow;
    uint8_t* const pixels;
    // Tells the two constructors apart: it is false when the pixels are the caller's.
    const bool ownsPixels;
    const PixelBufferReleaseBytesCallback release;
    void* const releaseRefCon;
    // Atomic counters, so they can change without a mutex.
    std::atomic<int> readLocks{0};
    std::atomic<int> writeLocks{0};
};

}  // namespace cv
