#include "rtc/impl/Init.h"

#include <srtp2/srtp.h>

#include <stdexcept>

#include "rtc/Common.h"

namespace rtc::impl {

namespace {

// Handler threads: one peer connection's handlers never overlap, so a few serve many.
constexpr size_t kHandlerThreads = 4;

// Runtimes may overlap while an old one is being joined; libsrtp2 stays initialised
// while any exists.
std::mutex gSrtpMutex;
int gSrtpUsers = 0;

void srtpAcquire() {
    std::lock_guard lock(gSrtpMutex);
    if (gSrtpUsers == 0 && srtp_init() != srtp_err_status_ok) throw Error("SRTP library initialisation failed");
    ++gSrtpUsers;
}

void srtpRelease() {
    std::lock_guard lock(gSrtpMutex);
    if (--gSrtpUsers == 0) srtp_shutdown();
}

}  // namespace

Runtime::Runtime() {
    srtpAcquire();
    loop = std::make_shared<MainLoop>();
    pool = std::make_shared<ThreadPool>(kHandlerThreads);
}

Runtime::~Runtime() {
    pool->join();
    loop->join();
    pool.reset();
    loop.reset();
    srtpRelease();
}

// Constructed during static initialisation, so it is destroyed after every object that
// the program creates later (such as a process-wide session holding connections).
struct InitHolder {
    Init instance;
};
static InitHolder gInit;

Init& Init::Instance() { return gInit.instance; }

Init::Token::~Token() {
    mRuntime.reset();
    Init::Instance().release();
}

Init::~Init() {
    std::vector<Cleanup> cleanups;
    std::shared_ptr<Runtime> running;
    {
        std::lock_guard lock(mMutex);
        cleanups.swap(mCleanups);
        running = std::move(mRuntime);
    }
    for (auto& cleanup : cleanups)
        if (cleanup.thread.joinable()) cleanup.thread.join();
    running.reset();
}

std::shared_ptr<Init::Token> Init::token() {
    std::lock_guard lock(mMutex);
    reapFinished();
    if (mTokens == 0) mRuntime = std::make_shared<Runtime>();
    ++mTokens;
    return std::shared_ptr<Token>(new Token(mRuntime));
}

void Init::release() {
    std::lock_guard lock(mMutex);
    if (--mTokens > 0) return;
    auto done = std::make_shared<bool>(false);
    // Joined by the next start, waitCleanup() or process exit; never by the releaser.
    mCleanups.push_back(Cleanup{std::thread([runtime = std::move(mRuntime), done]() mutable {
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

int Init::tokenCount() const {
    std::lock_guard lock(mMutex);
    return mTokens;
}

}  // namespace rtc::impl
