/*
 * Tests timers on the main run loop and items on the main dispatch queue. Timer tests hold a
 * ManualTime, so the loop's clock moves only when Step advances it. Each advance is followed by
 * one run of the loop with a zero limit, so only timers already due fire. The timers' target is a
 * Ticker, whose runtime class maps the selector tick: to a counter. Queue tests use real time and
 * spin the loop until the posted items have run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/RunLoop.h"
#include "tests/support/ManualTime.h"

namespace {

using namespace std::chrono_literals;

// Counts its timer's ticks.
class Ticker final : public ns::Object {
public:
    // The class is registered once, on the first call, and shared by every Ticker. Its method
    // casts the receiver to Ticker, which holds because only Ticker reports this class.
    static const objc::Class& Class() {
        static const objc::Class& cls =
            objc::ClassBuilder("RunLoopTestTicker", &ns::Object::StaticClass())
                .AddMethod("tick:",
                           [](ns::Object* self, ns::Object* timer) -> ns::Object* {
                               auto* ticker = static_cast<Ticker*>(self);
                               ++ticker->ticks;
                               ticker->lastTimer = timer;
                               if (ticker->onTick) ticker->onTick();
                               return nullptr;
                           })
                .Register();
        return cls;
    }
    const objc::Class& GetClass() const override { return Class(); }
    int ticks = 0;
    ns::Object* lastTimer = nullptr;
    std::function<void()> onTick;
};

// Spins the loop in slices of at most 5 ms of real time, so it stops within about one slice after
// duration; each run returns by its limit.
void RunFor(std::chrono::milliseconds duration, const ns::RunLoopMode& mode = ns::kDefaultRunLoopMode) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        ns::RunLoop::Main().RunModeBeforeDate(mode, ns::Date::WithTimeIntervalSinceNow(0.005));
}

// Moves the kept time on by `step`, `steps` times, and runs the loop once after each.
void Step(ManualTime& time, int steps, std::chrono::microseconds step,
          const ns::RunLoopMode& mode = ns::kDefaultRunLoopMode) {
    for (int i = 0; i < steps; ++i) {
        ASSERT_TRUE(time->Advance(step));
        ns::RunLoop::Main().RunModeBeforeDate(mode, ns::Date::WithTimeIntervalSinceNow(0));
    }
}

TEST(RunLoopTest, RepeatingTimerFiresInItsModesUntilInvalidated) {
    ManualTime time;
    auto ticker = ns::MakeRef<Ticker>();
    auto timer = ns::Timer::TimerWithTimeInterval(0.01, ticker.get(), objc::Selector("tick:"), nullptr, true);
    EXPECT_EQ(ticker->RetainCount(), 2);  // the timer holds its target
    Step(time, 5, 10ms);
    EXPECT_EQ(ticker->ticks, 0) << "not scheduled yet";

    ns::RunLoop::Main().AddTimer(timer.get(), ns::kDefaultRunLoopMode);
    // 9999 µs is one microsecond short of the 10 ms interval.
    Step(time, 1, 9999us);
    EXPECT_EQ(ticker->ticks, 0) << "not due yet";
    Step(time, 10, 10ms, ns::kEventTrackingRunLoopMode);
    EXPECT_EQ(ticker->ticks, 0) << "a default-mode timer waits while the loop tracks";
    // The late timer fires once, then on each of its intervals.
    Step(time, 10, 10ms);
    // Worked: the timer is due 10 ms after adding but first runs in the default mode at about 120
    // ms. It fires once there without making up the missed intervals, then once on each later 10
    // ms step, ten in all.
    EXPECT_EQ(ticker->ticks, 10);
    EXPECT_EQ(ticker->lastTimer, timer.get());

    timer->Invalidate();
    EXPECT_FALSE(timer->IsValid());
    EXPECT_EQ(ticker->RetainCount(), 1);
    Step(time, 5, 10ms);
    EXPECT_EQ(ticker->ticks, 10);
}

TEST(RunLoopTest, CommonModesTimerFiresWhileTrackingAndCanRunTheDefaultModeItself) {
    ManualTime time;
    auto ticker = ns::MakeRef<Ticker>();
    auto inner = ns::MakeRef<Ticker>();
    auto innerTimer = ns::Timer::TimerWithTimeInterval(0.005, inner.get(), objc::Selector("tick:"), nullptr, true);
    ns::RunLoop::Main().AddTimer(innerTimer.get(), ns::kDefaultRunLoopMode);
    // A common-modes tick that runs the default mode briefly lets default-mode timers
    // fire while the loop tracks.
    ticker->onTick = [] {
        ns::RunLoop::Main().RunModeBeforeDate(ns::kDefaultRunLoopMode, ns::Date::WithTimeIntervalSinceNow(0.001));
    };
    auto timer = ns::Timer::TimerWithTimeInterval(1.0 / 60, ticker.get(), objc::Selector("tick:"), nullptr, true);
    ns::RunLoop::Main().AddTimer(timer.get(), ns::kRunLoopCommonModes);
    // Each 17 ms step passes the 1/60 s (about 16.7 ms) interval, so each tracking pass fires the
    // common-modes timer once. Its nested default-mode run then fires the long-overdue 5 ms timer
    // once, not once per missed interval.
    Step(time, 18, 17ms, ns::kEventTrackingRunLoopMode);
    EXPECT_EQ(ticker->ticks, 18);
    EXPECT_EQ(inner->ticks, 18) << "once in each tick's run of the default mode";
    // Both timers sit on the shared main loop; an invalidated timer no longer fires, so later
    // tests see neither.
    timer->Invalidate();
    innerTimer->Invalidate();
}

TEST(RunLoopTest, OneShotTimerFiresOnceAndLetsGo) {
    ManualTime time;
    auto ticker = ns::MakeRef<Ticker>();
    {
        // The test's reference to the timer ends with this block; the run loop keeps the timer
        // alive until it fires, as the one tick below shows.
        auto timer = ns::Timer::TimerWithTimeInterval(0.005, ticker.get(), objc::Selector("tick:"), nullptr, false);
        ns::RunLoop::Main().AddTimer(timer.get(), ns::kRunLoopCommonModes);
    }
    Step(time, 10, 10ms);
    EXPECT_EQ(ticker->ticks, 1);
    EXPECT_EQ(ticker->RetainCount(), 1);
    EXPECT_FALSE(ns::RunLoop::Main().RunModeBeforeDate("NoSuchMode", ns::Date::Now()));
}

TEST(RunLoopTest, RunModeBeforeDateReturnsByItsLimit) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ns::RunLoop::Main().RunModeBeforeDate(ns::kDefaultRunLoopMode, ns::Date::WithTimeIntervalSinceNow(0.05)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(MainQueueTest, ItemsFromManyThreadsRunInOrderOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    constexpr int kThreads = 4, kItems = 200;
    // seen has no lock; it is written only by the items, which relies on every item running on the
    // main thread, as offMain checks.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i)
                dispatch::Async(dispatch::GetMainQueue(), [&, t, i] {
                    if (std::this_thread::get_id() != mainThread) offMain = true;
                    seen[size_t(t)].push_back(i);
                    ++done;
                });
        });
    for (auto& thread : threads) thread.join();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Items run only while the main thread runs its loop. The loop spins in 10 ms slices until all
    // 800 items have run or 5 s pass.
    while (done < kThreads * kItems && std::chrono::steady_clock::now() < deadline)
        ns::RunLoop::Main().RunModeBeforeDate(ns::kDefaultRunLoopMode, ns::Date::WithTimeIntervalSinceNow(0.01));
    ASSERT_EQ(done, kThreads * kItems);
    EXPECT_FALSE(offMain);
    // Threads interleave, but each thread's items must run in the order that thread posted them.
    for (const auto& items : seen)
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[size_t(i)], i);
}

TEST(MainQueueTest, ItemsRunInEveryModeButNotInsideOneAnother) {
    std::vector<std::string> order;
    dispatch::Async(dispatch::GetMainQueue(), [&] {
        order.push_back("outer start");
        dispatch::Async(dispatch::GetMainQueue(), [&] { order.push_back("later"); });
        // This nested 20 ms default-mode run must not start the second item while the first is
        // still running.
        ns::RunLoop::Main().RunModeBeforeDate(ns::kDefaultRunLoopMode, ns::Date::WithTimeIntervalSinceNow(0.02));
        order.push_back("outer end");
    });
    RunFor(100ms, ns::kEventTrackingRunLoopMode);
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "outer end", "later"}));
}

}  // namespace
