#include "media/NativeWindows.h"

#include <utility>

#include "media/NativeWindowReader.h"
#include "platform/WindowServer.h"

std::vector<NativeWindowInfo> EnumerateNativeWindows(int32_t pidFilter) {
    std::vector<NativeWindowInfo> windows;
    cf::ArrayRef list = cg::WindowListCopyWindowInfo(
        cg::kWindowListOptionOnScreenOnly | cg::kWindowListExcludeDesktopElements, cg::kNullWindowID);
    if (list == nullptr) return windows;
    const size_t count = cf::ArrayGetCount(list);
    windows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        NativeWindowInfo info;
        if (ReadNativeWindowInfo(cf::AsDictionary(cf::ArrayGetValueAtIndex(list, i)), pidFilter, info))
            windows.push_back(std::move(info));
    }
    cf::Release(list);
    return windows;
}
