#pragma once

#include <cstdint>
#include <vector>

#include "media/NativeWindowInfo.h"

// The window server's on-screen windows, desktop elements excluded, front to back; only
// those of process `pidFilter` when it is above 0. Stateless; safe on any thread.
std::vector<NativeWindowInfo> EnumerateNativeWindows(int32_t pidFilter);
