#pragma once

#include <functional>
#include <string>

// The core's side of the HTTP routes. Any member may be empty; its route then answers a
// fixed fallback. Members run on the HTTP workers, concurrently and without a lock.
struct HttpSignalingCallbacks {
    using Reader = std::function<std::string()>;
    using Writer = std::function<std::string(const std::string& body)>;

    Reader listWindows;                              // GET  /windows
    Writer startStream;                              // POST /stream/start
    Reader stopStream;                               // POST /stream/stop
    Reader getStatus;                                // GET  /stream/status
    Writer handleOffer;                              // POST /signaling/offer
    Writer handleAnswer;                             // POST /signaling/answer
    Writer addIceCandidate;                          // POST /signaling/ice
    Reader getIceCandidates;                         // GET  /signaling/ice
    std::function<void(const std::string& body)> handleInput;  // POST /input
    Reader getEncoderDebug;                          // GET  /debug/encoder
    Writer setAudio;                                 // POST /audio
    Writer setIceServers;                            // POST /ice-servers
    Reader getIceServers;                            // GET  /ice-servers
    Writer setCodec;                                 // POST /codec
    Reader getCodec;                                 // GET  /codec
    Writer startOffscreenStream;                     // POST /stream/start-offscreen
    Writer startCompositeStream;                     // POST /stream/start-composite
    Writer updateCompositeStream;                    // POST /stream/update-composite
    Writer resizeStream;                             // POST /stream/resize
};
