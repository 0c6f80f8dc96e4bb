#include "platform/internal/H264Encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include "platform/internal/FrameCropping.h"

namespace vt::internal {

namespace {

// openh264's smallest picture: one macroblock.
constexpr int kMinimumSide = 16;

// Pixels one of openh264's threads encodes in a fraction of a frame's time at 30 frames per
// second, and the most threads a session takes.
constexpr double kPixelsPerSlice = 1280.0 * 720.0;
constexpr unsigned kMostSlices = 8;

// Slices of a picture, each encoded on a thread of openh264's own, so that large pictures
// keep pace as a hardware encoder's do; no more than the machine has cores.
unsigned SliceCount(int width, int height) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto wanted = static_cast<unsigned>(std::ceil(double(width) * double(height) / kPixelsPerSlice));
    return std::clamp(wanted, 1u, std::min(cores, kMostSlices));
}

// One plane of `width` x `height` into one of `toWidth` x `toHeight`, its last column and
// row repeated into the rest, as an encoder pads a picture to whole macroblocks.
void PadPlane(const uint8_t* from, int width, int height, uint8_t* to, int toWidth, int toHeight) {
    for (int row = 0; row < toHeight; ++row) {
        const uint8_t* source = from + size_t(std::min(row, height - 1)) * size_t(width);
        uint8_t* target = to + size_t(row) * size_t(toWidth);
        std::memcpy(target, source, size_t(width));
        std::memset(target + width, source[width - 1], size_t(toWidth - width));
    }
}

}  // namespace

H264Encoder::~H264Encoder() {
    if (encoder != nullptr) {
        encoder->Uninitialize();
        WelsDestroySVCEncoder(encoder);
    }
}

bool H264Encoder::Open(const Settings& newSettings) {
    if (encoder != nullptr || newSettings.width <= 0 || newSettings.height <= 0) return false;
    const int pictureWidth = std::max(newSettings.width, kMinimumSide);
    const int pictureHeight = std::max(newSettings.height, kMinimumSide);
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return false;
    // Before initialising, so that its parameter warnings stay quiet too.
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = pictureWidth;
    p.iPicHeight = pictureHeight;
    p.iTargetBitrate = newSettings.bitRate;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = newSettings.frameRate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = pictureWidth;
    layer.iVideoHeight = pictureHeight;
    layer.fFrameRate = newSettings.frameRate;
    layer.iSpatialBitrate = newSettings.bitRate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    const unsigned slices = SliceCount(pictureWidth, pictureHeight);
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = slices;
    p.uiIntraPeriod = unsigned(newSettings.keyFrameInterval);
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.bEnableSceneChangeDetect = false;  // key frames only where asked for
    p.iMultipleThreadIdc = static_cast<unsigned short>(slices);
    p.iEntropyCodingModeFlag = 0;
    // The whole QP range, so that the rate holds without skipped frames.
    p.iMinQp = 1;
    p.iMaxQp = 51;
    if (encoder->InitializeExt(&p) != 0) {
        WelsDestroySVCEncoder(encoder);
        encoder = nullptr;
        return false;
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    settings = newSettings;
    codedWidth = pictureWidth;
    codedHeight = pictureHeight;
    if (codedWidth != settings.width || codedHeight != settings.height)
        padding.resize(I420Size(codedWidth, codedHeight));
    return true;
}

const uint8_t* H264Encoder::Padded(const uint8_t* i420) {
    if (padding.empty()) return i420;
    const int w = settings.width, h = settings.height;
    const int chromaW = (w + 1) / 2, chromaH = (h + 1) / 2;
    const int toChromaW = (codedWidth + 1) / 2, toChromaH = (codedHeight + 1) / 2;
    const uint8_t* u = i420 + size_t(w) * size_t(h);
    const uint8_t* v = u + size_t(chromaW) * size_t(chromaH);
    uint8_t* toU = padding.data() + size_t(codedWidth) * size_t(codedHeight);
    uint8_t* toV = toU + size_t(toChromaW) * size_t(toChromaH);
    PadPlane(i420, w, h, padding.data(), codedWidth, codedHeight);
    PadPlane(u, chromaW, chromaH, toU, toChromaW, toChromaH);
    PadPlane(v, chromaW, chromaH, toV, toChromaW, toChromaH);
    return padding.data();
}

size_t H264Encoder::I420Size(int width, int height) {
    return size_t(width) * size_t(height) + 2 * size_t((width + 1) / 2) * size_t((height + 1) / 2);
}

bool H264Encoder::ToI420(const uint8_t* bgra, int stride, int width, int height, uint8_t* i420) {
    if (bgra == nullptr || i420 == nullptr) return false;
    const int chromaStride = (width + 1) / 2;
    uint8_t* y = i420;
    uint8_t* u = y + size_t(width) * size_t(height);
    uint8_t* v = u + size_t(chromaStride) * size_t((height + 1) / 2);
    // BGRA in memory is libyuv's "ARGB" (a little-endian word).
    return libyuv::ARGBToI420(bgra, stride, y, width, u, chromaStride, v, chromaStride, width, height) == 0;
}

namespace {

// Start codes are 3 or 4 bytes (ITU-T H.264 Annex B.1); openh264 writes 4.
size_t StartCodeLength(const uint8_t* nal, int length) {
    if (length >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) return 4;
    if (length >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return 3;
    return 0;
}

void AppendLengthPrefixed(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
    out.push_back(uint8_t(size >> 24));
    out.push_back(uint8_t(size >> 16));
    out.push_back(uint8_t(size >> 8));
    out.push_back(uint8_t(size));
    out.insert(out.end(), nal, nal + size);
}

}  // namespace

bool H264Encoder::Encode(const uint8_t* i420, bool forceKeyFrame, int64_t timeMs, Frame& out) {
    out = Frame{};
    if (encoder == nullptr || i420 == nullptr) return false;
    const int w = codedWidth;
    const int h = codedHeight;
    const int chromaStride = (w + 1) / 2;
    // openh264 reads the planes only; they stay the caller's.
    uint8_t* y = const_cast<uint8_t*>(Padded(i420));
    uint8_t* u = y + size_t(w) * size_t(h);
    uint8_t* v = u + size_t(chromaStride) * size_t((h + 1) / 2);

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = chromaStride;
    picture.iStride[2] = chromaStride;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = timeMs;
    if (forceKeyFrame) encoder->ForceIntraFrame(true);

    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) return false;
    if (info.eFrameType == videoFrameTypeSkip) {
        out.skipped = true;
        return true;
    }
    if (info.eFrameType == videoFrameTypeInvalid) return false;
    out.idr = info.eFrameType == videoFrameTypeIDR;
    out.nalUnits.reserve(size_t(info.iFrameSizeInBytes));
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        const uint8_t* nal = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
            const int length = layer.pNalLengthInByte[n];
            const size_t prefix = StartCodeLength(nal, length);
            const uint8_t* payload = nal + prefix;
            const size_t size = size_t(length) - prefix;
            nal += length;
            if (size == 0) continue;
            const int type = payload[0] & 0x1F;
            // Parameter sets leave through the format description.
            if (type == 7 && !padding.empty()) {
                // Decoders show the picture's own size, not the padded one; 4:2:0 has
                // even sides, and an odd one loses its last column or row.
                const int shownWidth = std::max(settings.width & ~1, 2);
                const int shownHeight = std::max(settings.height & ~1, 2);
                std::vector<uint8_t> cropped;
                if (!CropSequenceParameterSet(payload, size, shownWidth, shownHeight, cropped)) return false;
                out.parameterSets.push_back(std::move(cropped));
            } else if (type == 7 || type == 8) {
                out.parameterSets.emplace_back(payload, payload + size);
            } else {
                AppendLengthPrefixed(out.nalUnits, payload, size);
            }
        }
    }
    return true;
}

}  // namespace vt::internal
