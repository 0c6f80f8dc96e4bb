#pragma once

#include <memory>
#include <mutex>

namespace rtc::impl {

// Library-wide start-up counted by tokens (usrsctp, OpenSSL, the main loop):
// the first token constructs L, which starts the library, and the last one released
// destroys L, which stops it, so that start -> stop -> start leaves nothing behind.
// Both run under the counter's lock: a stop and the next start never overlap. L's
// destructor must therefore not wait for anyone who may be asking for a token; one that
// may run on the library's own thread (a handler releasing the last token) hands its
// joins to another thread.
template <typename L>
class LibraryToken {
public:
    using Token = std::shared_ptr<L>;

    // Throws what L's constructor throws; no token is counted then.
    static Token acquire() {
        State& state = get();
        std::lock_guard lock(state.mutex);
        if (state.users == 0) state.library = std::make_unique<L>();
        ++state.users;
        return Token(state.library.get(), [](L*) { release(); });
    }

    // Tokens held now.
    static int users() {
        State& state = get();
        std::lock_guard lock(state.mutex);
        return state.users;
    }

private:
    struct State {
        std::mutex mutex;
        int users = 0;                // guarded by mutex
        std::unique_ptr<L> library;   // guarded by mutex: while users > 0
    };

    // Never destroyed: tokens may still be released while statics go at exit.
    static State& get() {
        static auto* state = new State();
        return *state;
    }

    static void release() {
        State& state = get();
        std::lock_guard lock(state.mutex);
        if (--state.users == 0) state.library.reset();
    }
};

}  // namespace rtc::impl
