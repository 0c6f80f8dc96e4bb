#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Counts the calls that are inside the core, so that it is released only once none is
// left. Every way in passes it: the exports, the HTTP members, capture deliveries, encoder
// outputs and data-channel messages. Once shut it turns every new call away, also on
// threads that outlive the core (a server thread that a stop let go), so it must itself
// outlive everything that may call.
class CallGate {
public:
    class Pass {
    public:
        explicit Pass(CallGate& gate) : gate(gate), entered(gate.Enter()) {}
        ~Pass() {
            if (entered) gate.Leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered; }

    private:
        CallGate& gate;
        const bool entered;
    };

    void Shut() { shut.store(true); }
    bool IsShut() const { return shut.load(); }

    // Waits, at most `bound`, until no call is inside; true when none is.
    bool WaitIdle(std::chrono::milliseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (inside.load() > 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    // Sequentially consistent on both sides: a call either sees the gate shut or is
    // counted before WaitIdle reads the count.
    bool Enter() {
        inside.fetch_add(1);
        if (!shut.load()) return true;
        Leave();
        return false;
    }
    void Leave() { inside.fetch_sub(1); }

    std::atomic<bool> shut{false};
    std::atomic<int64_t> inside{0};
};
