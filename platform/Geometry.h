#pragma once

#include <cstdint>

// Screen geometry in points: the origin of the global space is the top-left corner of
// the main display and y grows downwards.
namespace cg {

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

struct Rect {
    Point origin;
    Size size;
};

inline Rect RectMake(double x, double y, double width, double height) {
    return Rect{{x, y}, {width, height}};
}

using WindowID = uint32_t;
constexpr WindowID kNullWindowID = 0;
using DisplayID = uint32_t;

}  // namespace cg
