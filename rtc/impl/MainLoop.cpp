/*
 * Runs a GLib main context on its own thread. post queues one-shot idle tasks, and schedule queues
 * one-shot timeouts owned by a Timer that cancels them when destroyed. join quits through a posted
 * task, so work queued earlier still runs.
 */
#include "rtc/impl/MainLoop.h"

#include <glib.h>

namespace rtc::impl {

namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Each source fires once; destroyFunction deletes the stored function when the source goes.
    return G_SOURCE_REMOVE;
}

void destroyFunction(gpointer data) { delete static_cast<std::function<void()>*>(data); }

GSource* attach(GMainContext* context, GSource* source, std::function<void()> fn) {
    g_source_set_callback(source, runOnce, new std::function<void()>(std::move(fn)), destroyFunction);
    g_source_attach(source, context);
    return source;
}

}  // namespace

MainLoop::MainLoop() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {
    mThread = std::thread([this] {
        // Makes this context the thread default while the loop runs.
        g_main_context_push_thread_default(mContext);
        g_main_loop_run(mLoop);
        // Agents released at the end post their last clean-up; let it run.
        while (g_main_context_iteration(mContext, FALSE)) {
        }
        g_main_context_pop_thread_default(mContext);
    });
}

MainLoop::~MainLoop() {
    join();
    if (mDetached) return;  // the loop thread still uses both; they go with the process
    g_main_loop_unref(mLoop);
    g_main_context_unref(mContext);
}

void MainLoop::post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    attach(mContext, source, std::move(fn));
    g_source_unref(source);
}

MainLoop::Timer::~Timer() { cancel(); }

void MainLoop::Timer::cancel() {
    if (!mSource) return;
    g_source_destroy(mSource);
    g_source_unref(mSource);
    mSource = nullptr;
}

std::unique_ptr<MainLoop::Timer> MainLoop::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_unique<Timer>();
    // A negative delay is clamped to zero.
    auto ms = delay.count() < 0 ? 0 : delay.count();
    timer->mSource = attach(mContext, g_timeout_source_new(static_cast<guint>(ms)), std::move(fn));
    return timer;
}

void MainLoop::join() {
    if (!mThread.joinable()) return;
    // Posted after everything queued so far, so pending clean-ups still run.
    post([loop = mLoop] { g_main_loop_quit(loop); });
    // Joining from the loop thread would wait on itself, so the thread is detached and the
    // destructor then keeps the loop and context alive.
    if (isLoopThread()) {
        mDetached = true;
        mThread.detach();
    }
    else {
        mThread.join();
    }
}

}  // namespace rtc::impl
