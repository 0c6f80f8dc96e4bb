#pragma once

#include <cstdint>
#include <vector>

#include "platform/CoreMedia.h"

// Builds the compressed samples an H.264 session hands out, so that the encoder's output
// path can be fed exact bytes.
struct SampleSpec {
    std::vector<std::vector<uint8_t>> parameterSets;  // in the format description; none: no description
    bool withData = true;
    std::vector<uint8_t> data;  // the sample's bytes as they are, length prefixes included
    enum class Attachments { None, Sync, NotSync } attachments = Attachments::Sync;
    cm::Time presentationTime = cm::TimeMake(1234567, 1000000);
};

// The caller releases the sample with cf::Release.
inline cm::SampleBufferRef MakeSample(const SampleSpec& spec) {
    cm::FormatDescriptionRef format = nullptr;
    if (!spec.parameterSets.empty()) {
        std::vector<const uint8_t*> sets;
        std::vector<size_t> sizes;
        for (const auto& set : spec.parameterSets) {
            sets.push_back(set.data());
            sizes.push_back(set.size());
        }
        cm::VideoFormatDescriptionCreateFromH264ParameterSets(sets.size(), sets.data(), sizes.data(), 4, &format);
    }
    cm::BlockBufferRef block =
        spec.withData ? cm::BlockBufferCreateWithData(spec.data.data(), spec.data.size()) : nullptr;
    cf::ArrayRef attachments = nullptr;
    if (spec.attachments != SampleSpec::Attachments::None) {
        cf::MutableDictionaryRef first = cf::DictionaryCreateMutable();
        if (spec.attachments == SampleSpec::Attachments::NotSync)
            cf::DictionarySetValue(first, cm::kSampleAttachmentKeyNotSync, cf::kBooleanTrue);
        const cf::TypeRef entries[] = {first};
        attachments = cf::ArrayCreate(entries, 1);
        cf::Release(first);
    }
    cm::SampleBufferRef sample = nullptr;
    cm::SampleBufferCreate(block, format, 1, spec.presentationTime, attachments, &sample);
    cf::Release(attachments);
    cf::Release(block);
    cf::Release(format);
    return sample;
}

// Each unit behind a 4-byte big-endian length.
inline std::vector<uint8_t> LengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        const uint32_t n = static_cast<uint32_t>(unit.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Every unit behind a 4-byte start code.
inline std::vector<uint8_t> AnnexB(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const auto& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Splits an Annex-B access unit at its 4-byte start codes; false when it does not begin
// with one.
inline bool SplitAnnexB(const std::vector<uint8_t>& au, std::vector<std::vector<uint8_t>>& units) {
    units.clear();
    const auto isStart = [&](size_t i) {
        return i + 4 <= au.size() && au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1;
    };
    if (!isStart(0)) return false;
    size_t begin = 4;
    for (size_t i = 4; i <= au.size(); ++i) {
        if (i == au.size() || isStart(i)) {
            units.emplace_back(au.begin() + begin, au.begin() + i);
            begin = i + 4;
            i += 3;
        }
    }
    return true;
}
