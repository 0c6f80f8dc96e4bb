#pragma once

#include <string>
#include <vector>

#include "media/NativeWindowInfo.h"

// The window-list JSON: an array of flat objects with no white space; optional keys only
// when they carry something. Stateless; safe on any thread.
std::string NativeWindowInfoListToJson(const std::vector<NativeWindowInfo>& list);
