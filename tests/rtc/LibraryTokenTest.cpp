#include "rtc/impl/LibraryToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using rtc::impl::LibraryToken;
using namespace std::chrono_literals;

// A stand-in library that records how often it was started and stopped, and whether two
// instances were ever up at once.
struct Recorder {
    static inline std::atomic<int> starts{0}, stops{0}, up{0}, mostUp{0};
    static inline std::atomic<bool> failNext{false};
    static inline std::chrono::milliseconds stopTakes{0};
    Recorder() {
        if (failNext.exchange(false)) throw std::runtime_error("start failed");
        ++starts;
        int now = ++up;
        int most = mostUp;
        while (now > most && !mostUp.compare_exchange_weak(most, now)) {
        }
    }
    ~Recorder() {
        std::this_thread::sleep_for(stopTakes);
        --up;
        ++stops;
    }
};

TEST(LibraryToken, FirstTokenStartsLastStopsAndAStartAfterwardsIsFresh) {
    const int starts = Recorder::starts, stops = Recorder::stops;
    {
        auto first = LibraryToken<Recorder>::acquire();
        auto second = LibraryToken<Recorder>::acquire();
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(Recorder::starts, starts + 1);
        EXPECT_EQ(LibraryToken<Recorder>::users(), 2);
        first.reset();
        EXPECT_EQ(Recorder::stops, stops) << "stopped while a token is held";
    }
    EXPECT_EQ(Recorder::stops, stops + 1);
    EXPECT_EQ(LibraryToken<Recorder>::users(), 0);

    // A start that fails counts no token and leaves the next start free to try again.
    Recorder::failNext = true;
    EXPECT_THROW(LibraryToken<Recorder>::acquire(), std::runtime_error);
    EXPECT_EQ(LibraryToken<Recorder>::users(), 0);
    auto again = LibraryToken<Recorder>::acquire();
    EXPECT_EQ(Recorder::starts, starts + 2);
    again.reset();
    EXPECT_EQ(Recorder::stops, stops + 2);
}

// A start that comes while the last user's stop is under way waits for it: the library is
// never started a second time while it is still being torn down.
TEST(LibraryToken, AStopAndTheNextStartNeverOverlap) {
    Recorder::stopTakes = 2ms;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) LibraryToken<Recorder>::acquire().reset();
        });
    for (auto& thread : threads) thread.join();
    Recorder::stopTakes = 0ms;
    EXPECT_EQ(Recorder::mostUp, 1);
    EXPECT_EQ(Recorder::up, 0);
    EXPECT_EQ(Recorder::starts, Recorder::stops);
    EXPECT_EQ(LibraryToken<Recorder>::users(), 0);
}

}  // namespace
