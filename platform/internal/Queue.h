#pragma once

#include <functional>

#include "platform/Dispatch.h"

namespace dispatch {

// Where a queue's items run: threads of its own, or the main thread's context.
class Queue {
public:
    virtual ~Queue() = default;
    virtual void push(std::function<void()> work) = 0;
};

}  // namespace dispatch
