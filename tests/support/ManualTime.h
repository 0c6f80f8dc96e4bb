#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/internal/Clock.h"

// The platform's time, kept by the test for as long as this lives: streams, delayed
// handlers and semaphore deadlines begun meanwhile move only with Advance.
class ManualTime {
public:
    ManualTime() { dispatch::internal::SetClock(clock_); }
    ~ManualTime() { dispatch::internal::SetClock(nullptr); }
    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    dispatch::internal::ManualClock* operator->() const { return clock_.get(); }

private:
    const std::shared_ptr<dispatch::internal::ManualClock> clock_ =
        std::make_shared<dispatch::internal::ManualClock>();
};

// A blocking call run on a thread of its own, so that the test can move time while it
// waits. Get waits for its result at most `timeout` of real time.
template <class Result>
class Background {
public:
    template <class Call>
    explicit Background(Call call) : future_(std::async(std::launch::async, std::move(call))) {}
    // A call that never ends (time that was not moved far enough) would hold the test
    // for good: it fails the whole run instead.
    ~Background() {
        if (future_.valid() && future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fputs("a call left running in the background did not end\n", stderr);
            std::abort();
        }
    }
    Background(Background&&) = default;
    bool Done() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    bool Get(Result& result, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        if (future_.wait_for(timeout) != std::future_status::ready) return false;
        result = future_.get();
        return true;
    }

private:
    std::future<Result> future_;
};
