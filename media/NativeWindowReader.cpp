#include "media/NativeWindowReader.h"

#include <string>

#include "media/NumericCast.h"
#include "platform/WindowServer.h"

namespace {

constexpr size_t kOwnerNameCapacity = 256;
constexpr size_t kWindowNameCapacity = 512;

int32_t ReadInt32(cf::DictionaryRef entry, const char* key) {
    int32_t value = 0;
    if (cf::NumberRef number = cf::AsNumber(cf::DictionaryGetValue(entry, key)))
        cf::NumberGetValue(number, cf::NumberType::SInt32, &value);
    return value;
}

// The string's UTF-8 text, directly when the string hands it out, else converted into a
// buffer of `capacity` bytes (NUL included); empty when absent or when it does not fit.
std::string ReadString(cf::DictionaryRef entry, const char* key, size_t capacity) {
    cf::StringRef str = cf::AsString(cf::DictionaryGetValue(entry, key));
    if (str == nullptr) return {};
    if (const char* direct = cf::StringGetCStringPtr(str)) return direct;
    std::string buffer(capacity, '\0');
    if (!cf::StringGetCString(str, buffer.data(), capacity)) return {};
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

}  // namespace

bool ReadNativeWindowInfo(cf::DictionaryRef entry, int32_t pidFilter, NativeWindowInfo& out) {
    if (entry == nullptr) return false;
    out.pid = ReadInt32(entry, cg::kWindowOwnerPID);
    if (pidFilter > 0 && out.pid != pidFilter) return false;
    out.id = static_cast<uint32_t>(ReadInt32(entry, cg::kWindowNumber));
    if (out.id == 0) return false;
    out.layer = ReadInt32(entry, cg::kWindowLayer);
    out.owner = ReadString(entry, cg::kWindowOwnerName, kOwnerNameCapacity);
    out.title = ReadString(entry, cg::kWindowName, kWindowNameCapacity);
    cg::Rect rect;
    if (!cg::RectMakeWithDictionaryRepresentation(cf::AsDictionary(cf::DictionaryGetValue(entry, cg::kWindowBounds)),
                                                  &rect))
        rect = cg::Rect{};
    out.x = SaturatingTruncate<int32_t>(rect.origin.x);
    out.y = SaturatingTruncate<int32_t>(rect.origin.y);
    out.w = SaturatingTruncate<int32_t>(rect.size.width);
    out.h = SaturatingTruncate<int32_t>(rect.size.height);
    cf::BooleanRef onScreen = cf::AsBoolean(cf::DictionaryGetValue(entry, cg::kWindowIsOnscreen));
    out.onScreen = onScreen == nullptr || cf::BooleanGetValue(onScreen);
    return true;
}
