/*
 * Drives timers and the main dispatch queue on GLib's default main context. Each scheduled Timer
 * gets a custom GSource whose prepare and check callbacks look at the run loop's current mode.
 * That mode is the top of a main-thread stack, which PushRunLoopMode and PopRunLoopMode change and
 * RunModeBeforeDate uses around one blocking iteration. A timer holds its source's creation
 * reference and the source holds one reference to the timer, so Invalidate destroys the source and
 * finalisation drops the timer. Work pushed to the main queue from any thread is stored under a
 * mutex and run in batches by a second source on the same context.
 */
#include "platform/RunLoop.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/internal/Clock.h"
#include "platform/internal/Queue.h"
#include "platform/ui/Toolkit.h"

namespace ns {

// These are the four modes IsKnownMode accepts. A timer in kRunLoopCommonModes matches whatever
// the current mode is, but that mode can never be run itself.
const RunLoopMode kDefaultRunLoopMode = "kCFRunLoopDefaultMode";
const RunLoopMode kRunLoopCommonModes = "kCFRunLoopCommonModes";
const RunLoopMode kEventTrackingRunLoopMode = "NSEventTrackingRunLoopMode";
const RunLoopMode kModalPanelRunLoopMode = "NSModalPanelRunLoopMode";

namespace {

// Modes pushed by PushRunLoopMode, constructed on first call. Its top is the current mode, and an
// empty stack means kDefaultRunLoopMode.
std::vector<RunLoopMode>& ModeStack() {  // main thread
    static std::vector<RunLoopMode> stack;
    return stack;
}

// Only these four names are accepted. With any other mode, AddTimer does nothing and
// RunModeBeforeDate returns false.
bool IsKnownMode(const RunLoopMode& mode) {
    return mode == kDefaultRunLoopMode || mode == kRunLoopCommonModes || mode == kEventTrackingRunLoopMode ||
           mode == kModalPanelRunLoopMode;
}

}  // namespace

// A scheduled timer: a GLib source that is ready when the timer is due and the loop
// runs in one of the timer's modes.
struct TimerSource {
    // Must be the first member, so the GSource* that GLib passes to each callback can be cast back
    // to the whole TimerSource.
    GSource source;
    Timer* timer;  // one reference, dropped when the source is finalised
    // Heap-allocated in AddTimer and deleted in TimerFinalize. g_source_new allocates this struct
    // without running C++ constructors, so the vector cannot live inline.
    std::vector<RunLoopMode>* modes;
    // Absolute time of the next firing, compared against NowUs().
    gint64 due;  // microseconds on the platform's clock
};

namespace {

// The monotonic time GLib would give, unless a test keeps the time.
gint64 NowUs() {
    // Converts the clock's time since its epoch to whole microseconds, the unit of due.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               dispatch::internal::CurrentClock()->Now().time_since_epoch())
        .count();
}

// True when any of the timer's modes is the common modes or equals the current mode. For example,
// a timer added only for the default mode stays idle while an event-tracking mode is pushed.
bool ModeAllowed(const TimerSource* ts) {
    const RunLoopMode& current = RunLoop::Main().CurrentMode();
    for (const RunLoopMode& mode : *ts->modes)
        if (mode == kRunLoopCommonModes || mode == current) return true;
    return false;
}

gboolean TimerPrepare(GSource* source, gint* timeout) {
    auto* ts = reinterpret_cast<TimerSource*>(source);
    if (!ModeAllowed(ts)) {
        *timeout = -1;  // a change of mode wakes the context
        return FALSE;
    }
    // Remaining time in microseconds. Zero or less means the timer is due now.
    const gint64 left = ts->due - NowUs();
    if (left <= 0) {
        *timeout = 0;
        return TRUE;
    }
    *timeout = static_cast<gint>(std::min<gint64>((left + 999) / 1000, G_MAXINT));
    return FALSE;
}

// Runs after polling and repeats the mode test, because the mode stack may have changed while the
// context waited.
gboolean TimerCheck(GSource* source) {
    auto* ts = reinterpret_cast<TimerSource*>(source);
    return ModeAllowed(ts) && NowUs() >= ts->due;
}

gboolean TimerDispatch(GSource* source, GSourceFunc, gpointer) {
    auto* ts = reinterpret_cast<TimerSource*>(source);
    // Seconds to microseconds. The constructor keeps the interval at 0.0001 s or more, so this is
    // at least 100.
    const gint64 interval = static_cast<gint64>(ts->timer->TimeInterval() * 1e6);
    // For example, due 1000, interval 500 and now 2600 give a next due of max(1500, 2601) = 2601,
    // instead of several catch-up firings.
    const gint64 now = NowUs();
    // A late timer fires once and keeps its rhythm from now.
    ts->due = std::max(ts->due + interval, now + 1);
    // Keeps the timer alive through Fire and the IsValid check, even if the target drops every
    // other reference.
    Ref<Timer> keep(ts->timer);
    keep->Fire();
    // A one-shot timer is invalid here because Fire invalidated it, so its source is removed after
    // this one dispatch.
    return keep->IsValid() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void TimerFinalize(GSource* source) {
    auto* ts = reinterpret_cast<TimerSource*>(source);
    // Frees the mode list allocated in AddTimer.
    delete ts->modes;
    // The timer let go of the source when it was invalidated.
    if (ts->timer) ts->timer->Release();
}

// Prepare, check, dispatch and finalize callbacks. The two closure slots stay null.
GSourceFuncs kTimerFuncs = {TimerPrepare, TimerCheck, TimerDispatch, TimerFinalize, nullptr, nullptr};

}  // namespace

// A zero or negative interval becomes 0.0001 s.
Timer::Timer(double seconds, Object* newTarget, objc::Selector newSelector, Object* newUserInfo, bool newRepeats)
    : interval(std::max(seconds, 0.0001)), target(newTarget), selector(newSelector), userInfo(newUserInfo),
      repeats(newRepeats) {}

Ref<Timer> Timer::TimerWithTimeInterval(double seconds, Object* target, objc::Selector selector, Object* userInfo,
                                        bool repeats) {
    return MakeRef<Timer>(seconds, target, selector, userInfo, repeats);
}

// Invalidate returns at once for a timer that is already invalid, so destruction after
// invalidation does nothing more.
Timer::~Timer() {
    Invalidate();
}

const objc::Class& Timer::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("NSTimer", &Object::StaticClass()).Register();
    return cls;
}

void Timer::Invalidate() {
    if (!valid) return;
    valid = false;
    // The target may be what keeps this timer alive's owner: let go of it last.
    Ref<Object> releasedTarget = std::move(target);
    userInfo = nullptr;
    // Clears the timer's pointer before destroying the source. g_source_destroy detaches the
    // source from the context, and the unref drops the creation reference the timer held. GLib
    // finalises the source once no other reference remains, and finalisation releases the timer.
    if (TimerSource* ts = std::exchange(source, nullptr)) {
        g_source_destroy(&ts->source);
        g_source_unref(&ts->source);
    }
}

void Timer::Fire() {
    if (!valid) return;
    // Keeps this timer alive across the selector, whose target may invalidate or release it.
    Ref<Timer> keep(this);
    // A local reference, because an Invalidate called from the selector moves target out.
    Ref<Object> keptTarget = target;
    if (keptTarget) keptTarget->PerformSelector(selector, this);
    // A non-repeating timer invalidates itself after one firing, which also removes its source.
    if (!repeats) Invalidate();
}

// One process-wide loop, constructed on first call.
RunLoop& RunLoop::Main() {
    static RunLoop loop;
    return loop;
}

const RunLoopMode& RunLoop::CurrentMode() const {
    return ModeStack().empty() ? kDefaultRunLoopMode : ModeStack().back();
}

// Schedules the timer on GLib's default context. A timer that already has a source only gains the
// mode, without duplicates, and keeps its due time. The wakeup makes the next prepare read the new
// mode list.
void RunLoop::AddTimer(Timer* timer, const RunLoopMode& mode) {
    if (timer == nullptr || !timer->IsValid() || !IsKnownMode(mode)) return;
    if (TimerSource* ts = timer->source) {
        if (std::find(ts->modes->begin(), ts->modes->end(), mode) == ts->modes->end()) ts->modes->push_back(mode);
        g_main_context_wakeup(g_main_context_default());
        return;
    }
    // GLib zero-fills the struct. The timer is retained for the source before the source can be
    // dispatched.
    auto* ts = reinterpret_cast<TimerSource*>(g_source_new(&kTimerFuncs, sizeof(TimerSource)));
    timer->Retain();
    ts->timer = timer;
    ts->modes = new std::vector<RunLoopMode>{mode};
    // The first firing is one interval from now: 0.25 s gives NowUs() + 250000.
    ts->due = NowUs() + static_cast<gint64>(timer->TimeInterval() * 1e6);
    g_source_set_name(&ts->source, "ns::Timer");
    // Set before attaching, so a later AddTimer finds the existing source and a later Invalidate
    // can destroy it.
    timer->source = ts;  // the timer holds the source's creation reference
    g_source_attach(&ts->source, g_main_context_default());
}

// Runs exactly one blocking iteration of the default context with the mode pushed, then pops it.
// The common modes and unknown modes return false without running. The stop source wakes the
// iteration at the limit if nothing else becomes ready first.
bool RunLoop::RunModeBeforeDate(const RunLoopMode& mode, Date limit) {
    if (!IsKnownMode(mode) || mode == kRunLoopCommonModes) return false;
    ui::internal::PushRunLoopMode(mode);
    const double left = std::max(0.0, limit.TimeIntervalSinceNow());
    // Milliseconds until the limit, capped at 1e9 so the conversion to guint cannot overflow. A
    // limit in the past gives 0, so the stop source is ready at once and the iteration does not
    // wait.
    GSource* stop = g_timeout_source_new(static_cast<guint>(std::min(left * 1000.0, 1e9)));
    // The callback only ends the source. Its job is just to be ready.
    g_source_set_callback(stop, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(stop, g_main_context_default());
    g_main_context_iteration(g_main_context_default(), TRUE);
    // Destroyed after the iteration in case another source woke it first, so it never fires later.
    g_source_destroy(stop);
    g_source_unref(stop);
    ui::internal::PopRunLoopMode();
    return true;
}

}  // namespace ns

namespace ui::internal {

void PushRunLoopMode(const std::string& mode) {
    ns::ModeStack().push_back(mode);
    // Wakes the context so sources blocked in poll recompute their readiness under the new mode.
    g_main_context_wakeup(g_main_context_default());
}

void PopRunLoopMode() {
    // Popping an empty stack is ignored, and the current mode stays the default.
    if (!ns::ModeStack().empty()) ns::ModeStack().pop_back();
    g_main_context_wakeup(g_main_context_default());
}

}  // namespace ui::internal

namespace dispatch {

namespace {

// Items run in order from one GLib source of the main context.
class MainQueue final : public Queue {
public:
    // Attaches one source to the default context at construction. The source points back at this
    // queue through its extra field.
    MainQueue() {
        source = g_source_new(&kFuncs, sizeof(Source));
        reinterpret_cast<Source*>(source)->queue = this;
        g_source_set_name(source, "dispatch main queue");
        g_source_attach(source, g_main_context_default());
    }
    // Lives as long as the process; its source is never removed.
    ~MainQueue() override = default;

    // Callable from any thread. Only the deque is touched under the lock, and the wakeup makes a
    // context blocked in poll run prepare again and see the new item.
    void push(std::function<void()> work) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(std::move(work));
        }
        g_main_context_wakeup(g_main_context_default());
    }

private:
    struct Source {
        GSource source;
        MainQueue* queue;
    };

    bool ready() {
        std::lock_guard<std::mutex> lock(mutex);
        return !items.empty();
    }

    // Runs the items queued before this dispatch; later ones wait for the next.
    void drain() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Swapping out the whole deque lets the items run without holding the mutex, so work
            // that pushes more work does not block. Those new items wait for the next dispatch.
            batch.swap(items);
        }
        while (!batch.empty()) {
            std::function<void()> work = std::move(batch.front());
            batch.pop_front();
            work();
        }
    }

    // No timeout is needed: readiness depends only on queued items, and push wakes the context.
    static gboolean Prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<Source*>(source)->queue->ready();
    }
    static gboolean Check(GSource* source) { return reinterpret_cast<Source*>(source)->queue->ready(); }
    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<Source*>(source)->queue->drain();
        // The source stays attached, so later pushes are also drained.
        return G_SOURCE_CONTINUE;
    }
    static inline GSourceFuncs kFuncs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

    GSource* source;
    std::mutex mutex;
    std::deque<std::function<void()>> items;  // guarded by mutex
};

}  // namespace

// One queue per process, created on the first call from whichever thread calls first.
QueueRef GetMainQueue() {
    static const QueueRef queue = std::make_shared<MainQueue>();
    return queue;
}

}  // namespace dispatch
