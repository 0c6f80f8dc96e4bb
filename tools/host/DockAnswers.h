#pragma once

#include <functional>

#include "tools/host/QivaraLibrary.h"

namespace qvrhost {

// The editor's side of the undock and redock hand-shakes. Each poll takes the pending
// requests, as the editor does once per frame on its main thread, and answers them; a
// missing handler leaves its kind of request untaken.
struct DockAnswers {
    // Moves the view into a window of its own; the window's id, or 0 when that failed.
    std::function<int(int instance)> undock;
    // Puts the view back into its dock.
    std::function<void(int instance)> redock;

    void Poll(const QivaraApi& qvr) const {
        if (undock) {
            if (const int instance = qvr.GetPendingUndockRequest()) qvr.CompleteUndock(instance, undock(instance));
        }
        if (redock) {
            if (const int instance = qvr.GetPendingRedockRequest()) {
                redock(instance);
                qvr.CompleteRedock(instance);
            }
        }
    }
};

}  // namespace qvrhost
