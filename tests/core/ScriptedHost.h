#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// A host thread that lives on a clock of the test's own: the clock moves only while the core
// sleeps a round of its hand-shake waits, in steps of 10 ms, and at each step the host acts
// (polls, answers, opens windows) before the core goes on. The core's 8 s, 3 s and 3 s waits
// then take no real time, and what the host does lands at exact points of them.
class ScriptedHost {
public:
    static constexpr int64_t kStepMs = 10;
    // Runs on the host's thread once per step, with the clock's time in ms.
    using Play = std::function<void(int64_t nowMs)>;

    ScriptedHost() : thread([this] { Run(); }) {}
    ~ScriptedHost() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // What the host does from now on.
    void SetPlay(Play next) {
        std::lock_guard<std::mutex> lock(mutex);
        play = std::move(next);
    }

    // The core's round: the clock moves by `round`, and each step waits (bounded) for the
    // host to have acted at it.
    void Sleep(std::chrono::milliseconds round) {
        std::unique_lock<std::mutex> lock(mutex);
        for (int64_t left = round.count(); left > 0; left -= kStepMs) {
            nowMs += kStepMs;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return stop || actedMs >= nowMs; });
        }
    }

    int64_t NowMs() {
        std::lock_guard<std::mutex> lock(mutex);
        return nowMs;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            changed.wait(lock, [&] { return stop || actedMs < nowMs; });
            if (stop) break;
            const int64_t at = nowMs;
            Play current = play;
            lock.unlock();
            if (current) current(at);
            lock.lock();
            actedMs = at;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    int64_t nowMs = 0;    // under mutex
    int64_t actedMs = 0;  // under mutex: the host has acted up to here
    Play play;            // under mutex; called on the host's thread
    bool stop = false;    // under mutex
    std::thread thread;   // last: started once the fields above exist
};
