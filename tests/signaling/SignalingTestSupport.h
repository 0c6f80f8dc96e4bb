/*
 * Shared table and fakes for the signaling route tests. AllRoutes lists each route with its
 * method, path, the HttpSignalingCallbacks member it calls, whether the request body goes to that
 * member, and the status and body it answers when the member is empty. RecordingCallbacks fills
 * every member with a fake that logs each call into a CallRecorder and answers with JSON naming
 * the member, so a test can see which member a route called and with what body. The recorder is
 * shared through a shared_ptr held by every fake, so it lives as long as any copy of the
 * callbacks.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "signaling/HttpSignalingCallbacks.h"

// One row per route: how it is reached and what it answers with an empty member.
struct RouteCase {
    const char* method;
    const char* path;
    const char* member;  // nullptr for GET /health, which calls none
    // True when the route hands the request body to its member. False when the member takes no
    // argument.
    bool passesBody;
    // GET /health answers the same with or without members, since it calls none.
    int fallbackStatus;
    const char* fallbackBody;
};

// Built once, on the first call; a function-local static's initialisation is thread-safe in C++11.
// Routes are told apart by method and path together, since /signaling/ice and /ice-servers each
// appear with both GET and POST.
inline const std::vector<RouteCase>& AllRoutes() {
    static const std::vector<RouteCase> routes = {
        {"GET", "/windows", "listWindows", false, 200, "[]"},
        {"POST", "/stream/start", "startStream", true, 501, "{\"error\":\"not implemented\"}"},
        {"POST", "/stream/start-offscreen", "startOffscreenStream", true, 501, "{\"error\":\"not implemented\"}"},
        {"POST", "/stream/start-composite", "startCompositeStream", true, 501, "{\"error\":\"not implemented\"}"},
        {"POST", "/stream/update-composite", "updateCompositeStream", true, 501, "{\"error\":\"not implemented\"}"},
        {"POST", "/stream/stop", "stopStream", false, 501, "{\"error\":\"not implemented\"}"},
        {"POST", "/stream/resize", "resizeStream", true, 501, "{\"error\":\"not implemented\"}"},
        {"GET", "/stream/status", "getStatus", false, 200, "{\"capturing\":false}"},
        {"POST", "/signaling/offer", "handleOffer", true, 501, "{\"error\":\"webrtc not ready\"}"},
        {"POST", "/signaling/answer", "handleAnswer", true, 501, "{\"error\":\"webrtc not ready\"}"},
        {"POST", "/signaling/ice", "addIceCandidate", true, 501, "{\"error\":\"webrtc not ready\"}"},
        {"GET", "/signaling/ice", "getIceCandidates", false, 200, "[]"},
        {"POST", "/input", "handleInput", true, 501, "{\"error\":\"input not available\"}"},
        {"GET", "/health", nullptr, false, 200, "{\"status\":\"ok\"}"},
        {"GET", "/debug/encoder", "getEncoderDebug", false, 200, "{\"error\":\"not available\"}"},
        {"POST", "/audio", "setAudio", true, 501, "{\"error\":\"audio control not available\"}"},
        {"POST", "/ice-servers", "setIceServers", true, 501, "{\"error\":\"not available\"}"},
        {"GET", "/ice-servers", "getIceServers", false, 200, "{\"iceServers\":[]}"},
        {"POST", "/codec", "setCodec", true, 200, "{\"error\":\"not available\"}"},
        {"GET", "/codec", "getCodec", false, 200, "{\"codec\":\"unknown\"}"},
    };
    return routes;
}

// Records every member call as (member, body or "(none)").
class CallRecorder {
public:
    // Locked because the fakes may be called from server threads while the test reads the calls.
    void Add(const std::string& member, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(member, body);
    }
    // Returns a copy taken under the lock, so the caller can read it while calls go on.
    std::vector<std::pair<std::string, std::string>> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

// Every member set: each records its call and answers {"from":"<member>"}.
inline HttpSignalingCallbacks RecordingCallbacks(std::shared_ptr<CallRecorder> rec) {
    // Makes a no-argument fake. The name is captured as a raw pointer, so it must outlive the
    // callbacks; every call here passes a string literal.
    auto reader = [rec](const char* name) {
        return [rec, name] {
            rec->Add(name, "(none)");
            return std::string("{\"from\":\"") + name + "\"}";
        };
    };
    // Makes a fake that takes the request body and records it unchanged.
    auto writer = [rec](const char* name) {
        return [rec, name](const std::string& body) {
            rec->Add(name, body);
            return std::string("{\"from\":\"") + name + "\"}";
        };
    };
    HttpSignalingCallbacks c;
    c.listWindows = reader("listWindows");
    c.startStream = writer("startStream");
    c.stopStream = reader("stopStream");
    c.getStatus = reader("getStatus");
    c.handleOffer = writer("handleOffer");
    c.handleAnswer = writer("handleAnswer");
    c.addIceCandidate = writer("addIceCandidate");
    c.getIceCandidates = reader("getIceCandidates");
    // handleInput only records its call, because this member returns no answer.
    c.handleInput = [rec](const std::string& body) { rec->Add("handleInput", body); };
    c.getEncoderDebug = reader("getEncoderDebug");
    c.setAudio = writer("setAudio");
    c.setIceServers = writer("setIceServers");
    c.getIceServers = reader("getIceServers");
    c.setCodec = writer("setCodec");
    c.getCodec = reader("getCodec");
    c.startOffscreenStream = writer("startOffscreenStream");
    c.startCompositeStream = writer("startCompositeStream");
    c.updateCompositeStream = writer("updateCompositeStream");
    c.resizeStream = writer("resizeStream");
    return c;
}
