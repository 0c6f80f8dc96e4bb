#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace rtc::impl {

// The GLib main loop that libnice needs, on a thread of its own. ICE events, incoming
// packets, DTLS and its timers are all handled on this thread.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();  // stops and joins
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    GMainContext* context() const { return mContext; }
    bool isLoopThread() const { return std::this_thread::get_id() == mThread.get_id(); }

    // Runs fn on the loop thread later (never inside this call).
    void post(std::function<void()> fn);

    // A one-shot timer on the loop thread; cancel() is safe from any thread and after firing.
    class Timer {
    public:
        ~Timer();
        void cancel();

    private:
        friend class MainLoop;
        GSource* mSource = nullptr;
    };
    std::unique_ptr<Timer> schedule(std::chrono::milliseconds delay, std::function<void()> fn);

    // Ends the loop after what is already posted has run; joins the thread.
    void join();

private:
    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread mThread;
    bool mDetached = false;
};

}  // namespace rtc::impl
