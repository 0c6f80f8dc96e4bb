// Ending a stream.
#include <memory>

#include "core/QivaraServer.h"

void QivaraServer::StopCapture() {
    if (const auto source = std::atomic_load(&capture); source && source->IsCapturing()) source->Stop();
    captureWindowId = 0;
    captureFps = 0;
}
