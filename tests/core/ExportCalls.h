/*
 * Describes each export as a call with valid arguments and the text it answers on failure, so that
 * callers can compare an outcome against its failure value. Output buffers start filled with a
 * byte pattern; after a call the answer gains " wrote" if any byte changed. A log callback sets a
 * shared atomic flag, and the SetLogCallback entry reports " wrote" from that flag. The table is
 * built once and shared by every caller.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/host/QivaraLibrary.h"

// Each of the 25 exports called the way a host calls it, with valid arguments and output
// buffers that hold a pattern first, and the answer it gives when it fails: 0, false, -1
// for the heartbeat age, nothing for those without a result. What a call answered is told
// as text, followed by " wrote" when it touched an output or reached the log callback.
namespace exportcalls {

// One export: its symbol name, the exact text it answers on failure ("" for exports without a
// result), and a function that calls it through the bound API and turns the answer into text.
struct Call {
    const char* name;
    const char* failure;
    std::string (*call)(const qvrhost::QivaraApi& qvr);
};

// Filled into every output byte before a call; any byte that differs afterwards counts as a write.
constexpr unsigned char kPattern = 0xA5;

struct Outputs {
    Outputs() {
        std::memset(text, kPattern, sizeof(text));
        std::memset(numbers, kPattern, sizeof(numbers));
        // The float is set byte by byte too, so the comparison below works on bytes rather than on
        // float values.
        std::memset(&real, kPattern, sizeof(real));
    }
    // Builds a fresh pattern-filled instance and compares every output byte with it, so a write
    // that happens to store the pattern byte goes unseen.
    bool Untouched() const {
        Outputs fresh;
        return std::memcmp(text, fresh.text, sizeof(text)) == 0 &&
               std::memcmp(numbers, fresh.numbers, sizeof(numbers)) == 0 &&
               std::memcmp(&real, &fresh.real, sizeof(real)) == 0;
    }
    // For a failed call that wrote nothing, the answer stays equal to the failure text; any write
    // makes it differ.
    std::string Told(const std::string& answer) const { return Untouched() ? answer : answer + " wrote"; }

    // Its full size is passed as the capacity, so any text or length an export writes lands inside
    // the pattern.
    char text[4096];
    int numbers[3];
    float real;
};

inline std::string Bool(bool value) {
    return value ? "true" : "false";
}

// The callback may be called on any thread that logs.
inline std::atomic<bool>& LogReached() {
    // Shared by every call; reset by the SetLogCallback entry before it registers the callback.
    static std::atomic<bool> reached{false};
    return reached;
}
inline void LogCallback(int, const char*) {
    LogReached() = true;
}

// Zero-filled static 64x64 image with four bytes per pixel, pushed with a row stride of 256 = 64 *
// 4.
inline const uint8_t* Frame() {
    static uint8_t pixels[64 * 64 * 4];
    return pixels;
}

inline const std::vector<Call>& All() {
    using qvrhost::QivaraApi;
    // A function-local static, so the table is built once, on first use, and every caller sees the
    // same entries.
    static const std::vector<Call> calls = {
        {"QVR_StartServer", "0", [](const QivaraApi& qvr) { return std::to_string(qvr.StartServer(0)); }},
        {"QVR_StopServer", "",
         [](const QivaraApi& qvr) {
             qvr.StopServer();
             return std::string();
         }},
        {"QVR_IsRunning", "false", [](const QivaraApi& qvr) { return Bool(qvr.IsRunning()); }},
        {"QVR_GetBoundPort", "0", [](const QivaraApi& qvr) { return std::to_string(qvr.GetBoundPort()); }},
        {"QVR_UpdateWindowList", "false",
         [](const QivaraApi& qvr) {
             // A list with one undocked window, id 7.
             return Bool(qvr.UpdateWindowList(R"([{"id":7,"title":"Game","type":"GameView","docked":false}])"));
         }},
        {"QVR_SetZorvanPid", "",
         [](const QivaraApi& qvr) {
             qvr.SetZorvanPid(4242);
             return std::string();
         }},
        {"QVR_GetWindowListJson", "false",
         [](const QivaraApi& qvr) {
             Outputs out;
             // The third argument points at numbers[0], so a value written there also counts as a
             // write.
             const bool copied = qvr.GetWindowListJson(out.text, sizeof(out.text), &out.numbers[0]);
             return out.Told(Bool(copied));
         }},
        {"QVR_StartCapture", "false", [](const QivaraApi& qvr) { return Bool(qvr.StartCapture(100, 30, 640, 480)); }},
        {"QVR_StopCapture", "",
         [](const QivaraApi& qvr) {
             qvr.StopCapture();
             return std::string();
         }},
        {"QVR_GetStreamStatusJson", "false",
         [](const QivaraApi& qvr) {
             Outputs out;
             const bool copied = qvr.GetStreamStatusJson(out.text, sizeof(out.text), &out.numbers[0]);
             return out.Told(Bool(copied));
         }},
        {"QVR_GetPendingUndockRequest", "0",
         [](const QivaraApi& qvr) { return std::to_string(qvr.GetPendingUndockRequest()); }},
        {"QVR_CompleteUndock", "",
         [](const QivaraApi& qvr) {
             // Completes an undock for id 5 with window 0; no result to report.
             qvr.CompleteUndock(5, 0);
             return std::string();
         }},
        {"QVR_GetPendingRedockRequest", "0",
         [](const QivaraApi& qvr) { return std::to_string(qvr.GetPendingRedockRequest()); }},
        {"QVR_CompleteRedock", "",
         [](const QivaraApi& qvr) {
             qvr.CompleteRedock(5);
             return std::string();
         }},
        {"QVR_StartOffscreenCapture", "false",
         [](const QivaraApi& qvr) { return Bool(qvr.StartOffscreenCapture(30, 64, 64)); }},
        {"QVR_PushFrame", "false", [](const QivaraApi& qvr) { return Bool(qvr.PushFrame(Frame(), 64, 64, 256)); }},
        {"QVR_GetPendingInput", "0",
         [](const QivaraApi& qvr) {
             Outputs out;
             return out.Told(std::to_string(qvr.GetPendingInput(out.text, sizeof(out.text))));
         }},
        {"QVR_GetPendingOffscreenRequest", "false",
         [](const QivaraApi& qvr) {
             Outputs out;
             // Three int outputs and one float, all pattern-filled, alongside the text buffer.
             const bool taken = qvr.GetPendingOffscreenRequest(out.text, sizeof(out.text), &out.numbers[0],
                                                               &out.numbers[1], &out.numbers[2], &out.real);
             return out.Told(Bool(taken));
         }},
        {"QVR_GetPendingCompositeRequest", "false",
         [](const QivaraApi& qvr) {
             Outputs out;
             const bool taken = qvr.GetPendingCompositeRequest(out.text, sizeof(out.text), &out.numbers[0],
                                                               &out.numbers[1], &out.numbers[2], &out.real);
             return out.Told(Bool(taken));
         }},
        {"QVR_IsOffscreenActive", "false", [](const QivaraApi& qvr) { return Bool(qvr.IsOffscreenActive()); }},
        {"QVR_GetPendingResize", "false",
         [](const QivaraApi& qvr) {
             Outputs out;
             return out.Told(Bool(qvr.GetPendingResize(&out.numbers[0], &out.numbers[1], &out.real)));
         }},
        {"QVR_GetActiveOffscreenWindowType", "0",
         [](const QivaraApi& qvr) {
             Outputs out;
             return out.Told(std::to_string(qvr.GetActiveOffscreenWindowType(out.text, sizeof(out.text))));
         }},
        {"QVR_SendDataChannelMessage", "false",
         [](const QivaraApi& qvr) { return Bool(qvr.SendDataChannelMessage("{\"type\":\"hello\"}", 16)); }},
        {"QVR_GetSecondsSinceLastHeartbeat", "-1",
         [](const QivaraApi& qvr) {
             const float age = qvr.GetSecondsSinceLastHeartbeat();
             // An age of exactly -1 is given as "-1" to match the failure text; std::to_string
             // would give "-1.000000".
             return age == -1.0f ? std::string("-1") : std::to_string(age);
         }},
        {"QVR_SetLogCallback", "",
         [](const QivaraApi& qvr) {
             // Cleared first so that only logging during this registration counts.
             LogReached() = false;
             qvr.SetLogCallback(&LogCallback);
             const bool reached = LogReached().load();
             // Unregistered at once so later logging does not reach a callback that only this
             // entry expects.
             qvr.SetLogCallback(nullptr);
             // Answers "" if nothing logged, which equals this entry's failure text.
             return std::string(reached ? " wrote" : "");
         }},
    };
    return calls;
}

}  // namespace exportcalls
