// The undock and redock hand-shakes with the host. The host takes part only by polling: it
// takes the pending requests and reports an undock; the core waits in rounds of 100 ms.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/QivaraServer.h"
#include "log/Log.h"
#include "media/NativeWindows.h"

namespace {

constexpr auto kRound = std::chrono::milliseconds(100);
constexpr int kUndockRounds = 80;
constexpr int kProgressEvery = 10;
constexpr int kSearchRounds = 30;
constexpr int kRedockRounds = 30;
constexpr int32_t kMinUndockedSide = 50;

}  // namespace

void QivaraServer::CompleteUndock(int instanceId, int osWindowId) {
    std::lock_guard<std::mutex> lock(undockMutex);
    undockCompletedInstanceId = instanceId;
    undockResultWindowId = osWindowId;
    undockCompleted.exchange(true);
    qvrlog::Print("[QVR] Undock completed: InstanceID=%d -> OS window 0x%x\n", instanceId,
                  static_cast<unsigned>(osWindowId));
}

void QivaraServer::CompleteRedock(int instanceId) {
    qvrlog::Print("[QVR] Redock completed: InstanceID=%d\n", instanceId);
}

// Whether the host reported the undock of `instance`. A report for another instance is
// not the answer to this request: it is let go, and the wait goes on.
bool QivaraServer::TakeUndockReport(int instance) {
    std::lock_guard<std::mutex> lock(undockMutex);
    if (!undockCompleted.load()) return false;
    if (undockCompletedInstanceId == instance) return true;
    qvrlog::Print("[QVR] Ignoring undock report for InstanceID=%d while waiting for InstanceID=%d\n",
                  undockCompletedInstanceId, instance);
    undockCompleted.exchange(false);
    return false;
}

uint32_t QivaraServer::UndockView(int instance, bool& cut) {
    const int pid = zorvanPid.load();
    std::vector<uint32_t> before;
    for (const auto& window : EnumerateNativeWindows(pid)) before.push_back(window.id);
    std::sort(before.begin(), before.end());
    qvrlog::Print("[QVR] Requesting undock for Zorvan InstanceID=%d (windows before: %zu)\n", instance, before.size());

    undockCompleted.exchange(false);
    {
        std::lock_guard<std::mutex> lock(undockMutex);
        undockResultWindowId = 0;
    }
    pendingUndockInstanceId.exchange(instance);
    qvrlog::Print("[QVR] Posted undock request, waiting for C# main thread...\n");

    // Each round tests for the report before it sleeps; the test after the last round's
    // sleep takes a report that came during it.
    bool reported = false;
    for (int round = 0; round <= kUndockRounds; ++round) {
        reported = TakeUndockReport(instance);
        if (reported || round == kUndockRounds) break;
        if (UndockWaitCut()) {
            cut = true;
            break;
        }
        sleepRound(kRound);
        if (round > 0 && round % kProgressEvery == 0)
            qvrlog::Print("[QVR] Still waiting for undock completion... (%d/%d)\n", round, kUndockRounds);
    }
    uint32_t window = 0;
    if (reported) {
        std::lock_guard<std::mutex> lock(undockMutex);
        window = static_cast<uint32_t>(undockResultWindowId);
    }
    if (window == 0 && !cut) window = SearchNewWindow(pid, before, cut);

    if (cut) {
        // Whoever ended the wait acts next. A request the host never took goes with it; one
        // that it took may still be carried out, so the view counts as undocked and the next
        // stop or start redocks it.
        if (pendingUndockInstanceId.exchange(0) == 0) undockedInstanceId = instance;
        qvrlog::Print("[QVR] Undock of InstanceID=%d given up for another stream request\n", instance);
        return 0;
    }
    if (window == 0) {
        pendingUndockInstanceId.exchange(0);
        qvrlog::Print("[QVR] Undock failed/timed out for InstanceID=%d, falling back to region capture\n", instance);
    } else {
        qvrlog::Print("[QVR] Undocked InstanceID=%d -> OS window 0x%x\n", instance, window);
        undockedInstanceId = instance;
    }
    return window;
}

// The first window of the host, in list order, that was not listed before the request and
// is at least 50 x 50 points.
uint32_t QivaraServer::SearchNewWindow(int pid, const std::vector<uint32_t>& before, bool& cut) {
    for (int attempt = 1; attempt <= kSearchRounds; ++attempt) {
        if (UndockWaitCut()) {
            cut = true;
            return 0;
        }
        sleepRound(kRound);
        for (const auto& window : EnumerateNativeWindows(pid)) {
            if (window.w < kMinUndockedSide || window.h < kMinUndockedSide) continue;
            if (std::binary_search(before.begin(), before.end(), window.id)) continue;
            qvrlog::Print("[QVR] Detected new OS window 0x%x '%s' after undock (attempt %d)\n", window.id,
                          window.title.c_str(), attempt);
            return window.id;
        }
    }
    return 0;
}

void QivaraServer::RedockView() {
    const int instance = undockedInstanceId;
    qvrlog::Print("[QVR] Requesting redock for Zorvan InstanceID=%d\n", instance);
    pendingRedockInstanceId.exchange(instance);
    undockedInstanceId = 0;
    // The wait ends when the host takes the request, not when it reports the redock.
    for (int round = 1; round <= kRedockRounds && !Closing(); ++round) {
        sleepRound(kRound);
        if (pendingRedockInstanceId.load() == 0) {
            qvrlog::Print("[QVR] Redock acknowledged by C# after %d ms\n", round * static_cast<int>(kRound.count()));
            return;
        }
    }
    // Taken and withdrawn in one step, so that a request the host takes just now counts as taken.
    if (pendingRedockInstanceId.exchange(0) != 0)
        qvrlog::Print("[QVR] Redock request timed out (C# may not have polled yet)\n");
}
