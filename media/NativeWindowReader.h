#pragma once

#include <cstdint>

#include "media/NativeWindowInfo.h"
#include "platform/CoreFoundation.h"

// Reads one window server entry into `out` (a fresh record). False when the entry is left
// out: it belongs to another process than `pidFilter` (when above 0) or has no window
// number. Missing keys take their defaults.
bool ReadNativeWindowInfo(cf::DictionaryRef entry, int32_t pidFilter, NativeWindowInfo& out);
