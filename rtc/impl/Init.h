#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rtc/impl/MainLoop.h"
#include "rtc/impl/ThreadPool.h"

namespace rtc::impl {

// What the layer starts once for all its connections: the GLib loop thread, the handler
// pool and libsrtp2. It lives while anyone holds a token.
struct Runtime {
    Runtime();
    ~Runtime();
    std::shared_ptr<MainLoop> loop;
    std::shared_ptr<ThreadPool> pool;
};

// Library-wide start-up counted by tokens: the first token starts the runtime, the last
// one released stops it; its threads are joined on a clean-up thread so that releasing
// never waits for a handler (a handler may wait for a lock the releaser holds).
class Init {
public:
    class Token {
    public:
        ~Token();
        Runtime& runtime() const { return *mRuntime; }

    private:
        friend class Init;
        explicit Token(std::shared_ptr<Runtime> runtime) : mRuntime(std::move(runtime)) {}
        std::shared_ptr<Runtime> mRuntime;
    };

    static Init& Instance();
    ~Init();  // at process exit: joins everything still running

    std::shared_ptr<Token> token();
    // Waits until every stopped runtime has been joined; false on time-out.
    bool waitCleanup(std::chrono::milliseconds timeout);
    // Tokens held now (for tests).
    int tokenCount() const;

private:
    Init() = default;
    friend struct InitHolder;
    void release();
    void reapFinished();  // caller holds mMutex

    mutable std::mutex mMutex;
    int mTokens = 0;
    std::shared_ptr<Runtime> mRuntime;  // the running one, while mTokens > 0
    struct Cleanup {
        std::thread thread;
        std::shared_ptr<bool> done;
    };
    std::vector<Cleanup> mCleanups;  // guarded by mMutex
};

using init_token = std::shared_ptr<Init::Token>;

// Trampoline targets for C callbacks: the library is given an id, never a pointer, and
// a callback arriving after its instance is gone finds nothing.
template <typename T>
class Registry {
public:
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

private:
    mutable std::mutex mMutex;
    uintptr_t mNext = 0;
    std::unordered_map<uintptr_t, std::weak_ptr<T>> mInstances;
};

}  // namespace rtc::impl
