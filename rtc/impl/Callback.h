#pragma once

#include <functional>
#include <mutex>

namespace rtc::impl {

// A user handler that may be replaced from any thread: copied under the lock, called
// with no lock held.
template <typename... Args>
class Callback {
public:
    void set(std::function<void(Args...)> fn) {
        std::lock_guard lock(mMutex);
        mFn = std::move(fn);
    }
    void reset() { set(nullptr); }
    bool call(Args... args) const {
        std::function<void(Args...)> fn;
        {
            std::lock_guard lock(mMutex);
            fn = mFn;
        }
        if (!fn) return false;
        fn(std::move(args)...);
        return true;
    }

private:
    mutable std::mutex mMutex;
    std::function<void(Args...)> mFn;
};

}  // namespace rtc::impl
