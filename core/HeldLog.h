#pragma once

#include <thread>

#include "core/QivaraServer.h"

// Lines that the core logs while a frame path holds the encoder lock (the push path's
// set-up line, and the statistics line that VP8 output brings about inside Encode) wait
// here and reach the host's callback once the lock is released, since the callback may call
// back into the core. Declared before the lock, so that it outlives it; a Scope declared
// after the lock attaches it to the core for the time the lock is held.
class QivaraServer::HeldLog {
public:
    explicit HeldLog(QivaraServer& core) : core(core) {}
    ~HeldLog();
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

    // Only one frame path holds the encoder lock at a time, so one slot in the core serves.
    class Scope {
    public:
        explicit Scope(HeldLog& log) : core(log.core) {
            core.heldLog = &log;
            core.heldLogThread = std::this_thread::get_id();
        }
        ~Scope() {
            core.heldLogThread = std::thread::id();
            core.heldLog = nullptr;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        QivaraServer& core;
    };

    // Keeps the line when there is room; false otherwise.
    bool Hold(int level, const char* text);

private:
    static constexpr int kLines = 2;
    QivaraServer& core;
    char lines[kLines][kLogCapacity];
    int levels[kLines] = {};
    int count = 0;
};
