#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Desktop.h"

namespace testdesktop {

// Tests of windows, capture, input and encoding on the platform's simulated desktop: each
// starts from an empty desktop and leaves none behind for the next, whatever it made.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override { desktop::Reset(); }
    void TearDown() override { desktop::Reset(); }

    // A window of process `pid` with no content of its own.
    static cg::WindowID Window(int32_t pid, const std::string& title, cg::Rect bounds, int32_t layer = 0,
                               bool onScreen = true, bool desktopElement = false) {
        desktop::WindowSpec spec;
        spec.pid = pid;
        spec.title = title;
        spec.bounds = bounds;
        spec.layer = layer;
        spec.onScreen = onScreen;
        spec.desktopElement = desktopElement;
        return desktop::CreateWindow(spec);
    }
};

}  // namespace testdesktop
