#pragma once

#include <cstdint>
#include <string>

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
