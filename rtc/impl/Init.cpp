#include "rtc/impl/Init.h"

#include <openssl/ssl.h>

#include "rtc/Common.h"
#include "rtc/impl/SrtpLibrary.h"

namespace rtc::impl {

namespace {

// Handler threads: one peer connection's handlers never overlap, so a few serve many.
constexpr size_t kHandlerThreads = 4;

struct OpenSslLibrary {
    // OpenSSL would free its global state from an exit handler that runs before the
    // layer's threads are joined; they may still be using it then. It cannot start again
    // once cleaned up, so it stays up after the last token.
    OpenSslLibrary() {
        if (!OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr)) throw Error("OpenSSL initialisation failed");
    }
};

// OpenSSL by its token; libsrtp2 has none (see SrtpLibrary).
std::shared_ptr<void> startLibraries() {
    auto openssl = LibraryToken<OpenSslLibrary>::acquire();
    if (!SrtpLibrary::ensureUp()) throw Error("SRTP library initialisation failed");
    return openssl;
}

}  // namespace

Runtime::Runtime()
    : openssl(startLibraries()),
      loop(std::make_shared<MainLoop>()),
      pool(std::make_shared<ThreadPool>(kHandlerThreads)) {}

Runtime::~Runtime() {
    pool->join();
    loop->join();
    pool.reset();
    loop.reset();
}

// Constructed during static initialisation, so it is destroyed after every object that
// the program creates later (such as a process-wide session holding connections).
struct InitHolder {
    Init instance;
};
static InitHolder gInit;

Init& Init::Instance() { return gInit.instance; }

// Trivially destructible, so it can be read after the statics are gone.
static bool gInitDestroyed = false;

Init::Token::Token() : mRuntime(std::make_shared<Runtime>()) {
    if (!gInitDestroyed) Init::Instance().started(mRuntime);
}

Init::Token::~Token() {
    if (gInitDestroyed) return;  // the threads are joined already; the runtime goes here
    Init::Instance().retire(std::move(mRuntime));
}

Init::~Init() {
    // Connections still alive at exit may have tokens in tasks that the loop has yet to
    // run: stop the threads here (running those tasks), so that no runtime is ever
    // released on one of its own threads.
    std::shared_ptr<Runtime> running;
    {
        std::lock_guard lock(mMutex);
        running = mRunning.lock();
    }
    if (running) {
        running->pool->join();
        running->loop->join();
    }
    running.reset();
    std::vector<Cleanup> cleanups;
    {
        std::lock_guard lock(mMutex);
        cleanups.swap(mCleanups);
    }
    for (auto& cleanup : cleanups)
        if (cleanup.thread.joinable()) cleanup.thread.join();
    gInitDestroyed = true;
}

void Init::started(const std::shared_ptr<Runtime>& runtime) {
    std::lock_guard lock(mMutex);
    reapFinished();
    mRunning = runtime;
}

void Init::retire(std::shared_ptr<Runtime> runtime) {
    std::lock_guard lock(mMutex);
    auto done = std::make_shared<bool>(false);
    // Joined by the next start, waitCleanup() or process exit; never by the releaser.
    mCleanups.push_back(Cleanup{std::thread([runtime = std::move(runtime), done]() mutable {
                                    runtime.reset();
                                    std::lock_guard lock(Instance().mMutex);
                                    *done = true;
                                }),
                                done});
    reapFinished();
}

void Init::reapFinished() {
    for (auto it = mCleanups.begin(); it != mCleanups.end();) {
        if (*it->done) {
            it->thread.join();  // it has set done, so it is about to return
            it = mCleanups.erase(it);
        } else {
            ++it;
        }
    }
}

bool Init::waitCleanup(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mMutex);
            reapFinished();
            if (mCleanups.empty()) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace rtc::impl
