#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "media/IVideoEncoder.h"
#include "webrtc/WebRtcSession.h"

namespace sessiontest {

// Feeds a session the way the streaming core's encode path does: a moving picture encoded
// from the moment the pump starts (before any offer) with the real encoder of the codec,
// the session's key-frame request asked before every encode together with the core's
// cadence (the first two encodes, then every 2 s, every 5 s after 5 s), and each encoded
// frame, like each buffer of an optional 440 Hz stereo tone, handed to the session only
// while it is active.
class CorePump {
public:
    struct Options {
        bool vp8 = true;
        int width = 160;
        int height = 96;
        int fps = 30;
        bool tone = false;
    };

    CorePump(WebRtcSession& session, Options options);
    ~CorePump();
    CorePump(const CorePump&) = delete;
    CorePump& operator=(const CorePump&) = delete;

private:
    void Run();
    void Encode(uint32_t n, int64_t timestampUs);

    WebRtcSession& session;
    const Options options;
    std::unique_ptr<IVideoEncoder> encoder;
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace sessiontest
