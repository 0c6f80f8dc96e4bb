#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/impl/LibraryToken.h"
#include "rtc/impl/MainLoop.h"
#include "rtc/impl/ThreadPool.h"

namespace rtc::impl {

// What the layer starts once for all its connections: the GLib loop thread and the handler
// pool, with OpenSSL held up while it runs and libsrtp2 set up.
struct Runtime {
    Runtime();
    ~Runtime();
    std::shared_ptr<void> openssl;  // library token
    std::shared_ptr<MainLoop> loop;
    std::shared_ptr<ThreadPool> pool;
};

// The layer's runtime, held by LibraryToken<Init::Token>: the first token starts it, the
// last one released stops it. Its threads are joined on a clean-up thread so that releasing
// never waits for a handler (a handler may wait for a lock the releaser holds, or be the
// releaser).
class Init {
public:
    class Token {
    public:
        Token();
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        Runtime& runtime() const { return *mRuntime; }

    private:
        std::shared_ptr<Runtime> mRuntime;
    };

    static Init& Instance();
    ~Init();  // at process exit: joins everything still running

    std::shared_ptr<Token> token() { return LibraryToken<Token>::acquire(); }
    // Waits until every stopped runtime has been joined; false on time-out.
    bool waitCleanup(std::chrono::milliseconds timeout);
    // Tokens held now (for tests).
    int tokenCount() const { return LibraryToken<Token>::users(); }

private:
    Init() = default;
    friend struct InitHolder;
    void started(const std::shared_ptr<Runtime>& runtime);
    void retire(std::shared_ptr<Runtime> runtime);
    void reapFinished();  // caller holds mMutex

    mutable std::mutex mMutex;
    std::weak_ptr<Runtime> mRunning;  // guarded by mMutex
    struct Cleanup {
        std::thread thread;
        std::shared_ptr<bool> done;
    };
    std::vector<Cleanup> mCleanups;  // guarded by mMutex
};

using init_token = std::shared_ptr<Init::Token>;

}  // namespace rtc::impl
