#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace rtc::impl {

// The live instances of one class that a C library calls back (libnice, usrsctp, OpenSSL).
// The library is given an id, never a pointer: its trampolines look the instance up and do
// nothing when it is gone, whichever thread the callback arrives on and however late.
template <typename T>
class Registry {
public:
    // Never destroyed: a library thread may still call back while statics go at exit.
    static Registry& Instance() {
        static auto* instance = new Registry();
        return *instance;
    }

    // Ids are never 0 and never reused, so a stale one finds nothing.
    uintptr_t add(std::weak_ptr<T> instance) {
        std::lock_guard lock(mMutex);
        uintptr_t id = ++mNext;
        mInstances.emplace(id, std::move(instance));
        return id;
    }

    void remove(uintptr_t id) {
        std::lock_guard lock(mMutex);
        mInstances.erase(id);
    }

    std::shared_ptr<T> get(uintptr_t id) const {
        std::lock_guard lock(mMutex);
        auto it = mInstances.find(id);
        return it == mInstances.end() ? nullptr : it->second.lock();
    }

    std::shared_ptr<T> get(const void* handle) const { return get(idOf(handle)); }

    std::vector<std::shared_ptr<T>> all() const {
        std::vector<std::shared_ptr<T>> live;
        std::lock_guard lock(mMutex);
        live.reserve(mInstances.size());
        for (auto& [id, weak] : mInstances)
            if (auto instance = weak.lock()) live.push_back(std::move(instance));
        return live;
    }

    // The id in the shape C libraries carry user data, and back.
    static void* handle(uintptr_t id) { return reinterpret_cast<void*>(id); }
    static uintptr_t idOf(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

private:
    Registry() = default;

    mutable std::mutex mMutex;
    uintptr_t mNext = 0;                                            // guarded by mMutex
    std::unordered_map<uintptr_t, std::weak_ptr<T>> mInstances;  // guarded by mMutex
};

}  // namespace rtc::impl
