#pragma once

#include <cstdint>

#include "platform/CoreFoundation.h"
#include "platform/Export.h"
#include "platform/Geometry.h"

// The window server's window list: one dictionary per window, front to back.
namespace cg {

using WindowListOption = uint32_t;
constexpr WindowListOption kWindowListOptionAll = 0;
constexpr WindowListOption kWindowListOptionOnScreenOnly = 1u << 0;
constexpr WindowListOption kWindowListOptionIncludingWindow = 1u << 3;
constexpr WindowListOption kWindowListExcludeDesktopElements = 1u << 4;

// Keys of a window's dictionary. Numbers unless noted; a key may be absent (a window
// without a title has no name).
PLATFORM_EXPORT extern const char* const kWindowNumber;
PLATFORM_EXPORT extern const char* const kWindowOwnerPID;
PLATFORM_EXPORT extern const char* const kWindowOwnerName;  // string
PLATFORM_EXPORT extern const char* const kWindowName;       // string
PLATFORM_EXPORT extern const char* const kWindowBounds;     // dictionary, see below
PLATFORM_EXPORT extern const char* const kWindowLayer;
PLATFORM_EXPORT extern const char* const kWindowIsOnscreen;  // boolean

// With kWindowListOptionIncludingWindow: that one window (on screen or not), else no
// entry. Otherwise every window, or with OnScreenOnly the on-screen ones, without
// desktop elements when asked. Null when the window server gives no list, and for
// options other than these.
PLATFORM_EXPORT cf::ArrayRef WindowListCopyWindowInfo(WindowListOption options, WindowID relativeToWindow);

// Bounds dictionaries hold the numbers "X", "Y", "Width" and "Height" in points.
PLATFORM_EXPORT cf::DictionaryRef RectCreateDictionaryRepresentation(Rect rect);
PLATFORM_EXPORT bool RectMakeWithDictionaryRepresentation(cf::DictionaryRef dict, Rect* rect);

}  // namespace cg
