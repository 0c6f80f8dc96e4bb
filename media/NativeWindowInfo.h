#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of the window list; the fields carry the names of their JSON keys.
struct NativeWindowInfo {
    // From the window server.
    uint32_t id = 0;  // window number, or a virtual window id
    int32_t pid = 0;
    std::string owner;  // UTF-8
    std::string title;  // UTF-8
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    int32_t layer = 0;
    bool onScreen = false;
    // From the host's own window list.
    std::string viewType;
    std::string typeName;
    bool docked = false;
    int32_t sx = 0;  // screen rectangle of a docked view
    int32_t sy = 0;
    int32_t sw = 0;
    int32_t sh = 0;
};

// The window server's on-screen windows, desktop elements excluded, front to back; only
// those of process `pidFilter` when it is above 0. Stateless; safe on any thread.
std::vector<NativeWindowInfo> EnumerateNativeWindows(int32_t pidFilter);

// The window-list JSON: an array of flat objects with no white space; optional keys only
// when they carry something. Stateless; safe on any thread.
std::string NativeWindowInfoListToJson(const std::vector<NativeWindowInfo>& list);
