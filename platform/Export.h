#pragma once

// The platform library is a shared library of its own; only its API is exported.
#define PLATFORM_EXPORT __attribute__((visibility("default")))
