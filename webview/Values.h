#pragma once

#include "platform/Foundation.h"

namespace sollance {

// The two boxed booleans, made once and kept for the life of the process, so that a
// boolean handed out by key-value coding stays valid however long it is lent.
inline ns::Number* BoxedBool(bool value) {
    static ns::Number* const yes = ns::Number::WithBool(true).Leak();
    static ns::Number* const no = ns::Number::WithBool(false).Leak();
    return value ? yes : no;
}

}  // namespace sollance
