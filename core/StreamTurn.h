#pragma once

#include <mutex>

#include "core/QivaraServer.h"

// One stream operation at a time: a capture or offscreen start, a stop, a server start or
// stop. Waiting for the turn is counted, so that a start that waits for the host's undock
// report gives way within one round instead of holding the others for up to 11 s.
class QivaraServer::StreamTurn {
public:
    explicit StreamTurn(QivaraServer& server) : core(server) {
        core.streamTurnsWaiting.fetch_add(1);
        lock = std::unique_lock<std::mutex>(core.streamMutex);
        core.streamTurnsWaiting.fetch_sub(1);
    }
    StreamTurn(const StreamTurn&) = delete;
    StreamTurn& operator=(const StreamTurn&) = delete;

    // Whether an HTTP member of the server start `epoch` may still act: no stop and no
    // new start came since it was built.
    bool Admits(uint64_t epoch) const { return epoch == core.routeEpoch.load(); }

private:
    QivaraServer& core;
    std::unique_lock<std::mutex> lock;
};
