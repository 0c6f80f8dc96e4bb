#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CallGate.h"
#include "core/EncodeStatistics.h"
#include "core/InputQueue.h"
#include "core/InputWorker.h"
#include "core/Qivara.h"
#include "media/ICaptureSource.h"
#include "media/IInputInjector.h"
#include "media/IVideoEncoder.h"
#include "signaling/HttpSignaling.h"
#include "webrtc/WebRtcSession.h"

// The core of libQivara: holds the host-facing state, embeds the HTTP server and the WebRTC
// session for its whole life and owns the capture source, the input injector and the
// video encoder. One instance serves the process (Instance); work reaches it from the
// host's thread, the HTTP workers, the capture delivery queue, the encoder's output thread
// and the WebRTC threads, each through its gate.
class QivaraServer {
public:
    using LogCallback = QvrLogCallback;
    // Sleeps one round of the hand-shake waits; tests pass one that keeps a clock of their own.
    using RoundSleep = std::function<void(std::chrono::milliseconds round)>;
    static constexpr size_t kLogCapacity = 1024;
    static constexpr uint32_t kVirtualWindowBase = 0x10000000u;

    // A browser's request that waits for the host to take it. A newer one replaces it; the
    // host takes the fields and the flag together, each request once.
    struct PendingStreamRequest {
        std::atomic<bool> pending{false};  // written under requestMutex; read without it first
        int fps = 30;     // under requestMutex, as are the fields below
        int width = 0;
        int height = 0;
        float dpr = 0;
        std::string text;
        std::mutex requestMutex;

        void Post(int newFps, int newWidth, int newHeight, float newDpr, std::string newText);
        // Copies the request to the pointers that are not null (the text cut to capacity - 1
        // bytes and a NUL) and empties the slot; false when nothing was pending.
        bool Take(char* textOut, int capacity, int* fpsOut, int* widthOut, int* heightOut, float* dprOut);
    };
    struct PendingResize {
        std::atomic<bool> pending{false};  // written under requestMutex; read without it first
        int width = 0;    // under requestMutex, as are the fields below
        int height = 0;
        float dpr = 0;
        std::mutex requestMutex;

        bool Take(int* widthOut, int* heightOut, float* dprOut);
    };
    // One object of the host's window list.
    struct ZorvanWindowEntry {
        int id = 0;
        std::string title;
        std::string type;
        std::string viewType;
        bool docked = false;
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
    };

    // The process-wide instance, built on first use (safe from several threads at once) and
    // released at process exit; null from then on.
    static QivaraServer* Instance();
    // Passed by every export before it reaches the process-wide instance. Never destroyed.
    static CallGate& ProcessGate();

    // An instance with a gate of its own.
    QivaraServer();
    // With the hand-shake waits paced by `sleep` instead of the real clock.
    explicit QivaraServer(RoundSleep sleep);
    QivaraServer(std::shared_ptr<CallGate> gate, RoundSleep sleep);
    // Turns new calls away and waits, bounded, for those inside; then stops the HTTP server,
    // any capture, the session and the encoder before the members are released.
    ~QivaraServer();
    QivaraServer(const QivaraServer&) = delete;
    QivaraServer& operator=(const QivaraServer&) = delete;

    // ---- Start, stop, state and logging ----
    int Start(int port);
    void Stop();
    bool IsRunning() const;
    int GetBoundPort() const;
    void SetZorvanPid(int pid);
    bool SendDataChannelMessage(const char* data, int length);
    void SetLogCallback(LogCallback callback);
    // Formats into 1024 bytes (cut to 1023) for the host's log callback, or standard error
    // with a line end when there is none.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // One message to the injector, on the caller's thread (POST "/input").
    void HandleCaptureInput(const std::string& message);
    // The input function of capture mode: each data-channel message to the injector, in
    // order, on the input worker.
    void PostCaptureInput(const std::string& message);
    // True once the core is being released: long waits end at their next round.
    bool Closing() const { return gate->IsShut(); }

    // ---- Host window list ----
    bool UpdateWindowList(const char* json);
    std::string BuildMergedWindowListJson();
    ICaptureSource::CaptureRegion FindRegionForVirtualWindow(uint32_t virtualId);
    static std::vector<ZorvanWindowEntry> ParseZorvanWindowEntries(const std::string& json);
    // Readers of flat JSON: the first "key": anywhere in the text, byte for byte.
    static int ExtractInt(const std::string& json, const char* key, int defaultValue);
    static std::string ExtractString(const std::string& json, const char* key);
    static float ExtractFloat(const std::string& json, const char* key, float defaultValue);
    // 0x10000000 plus the instance id, for an entry that may stand as a virtual window.
    static bool HasVirtualWindowId(const ZorvanWindowEntry& entry) { return entry.id > 0; }
    static uint32_t VirtualWindowId(int instanceId) {
        return kVirtualWindowBase + static_cast<uint32_t>(instanceId);
    }

    // ---- Codec choice and encode pipeline ----
    void ApplyCodecPreference();
    void WireEncoderCallback();
    void HandleEncodedFrame(const EncodedFrame& frame);
    void HandleCapturedFrame(const ICaptureSource::FrameData& frame);
    void HandleCapturedAudio(const ICaptureSource::AudioData& audio);
    bool PushFrame(const uint8_t* bgra, int width, int height, int stride);
    // The frame and audio callbacks of capture mode, passing the gate.
    ICaptureSource::FrameCallback CapturedFrameCallback();
    ICaptureSource::AudioCallback CapturedAudioCallback();
    // What a stream start resets: the six encode counters, the input drops and the
    // statistics window.
    void ResetStreamCounters();
    // Whether the current encoder is set up (under the encoder lock).
    bool EncoderInitialized();

    // ---- Streams: one stream operation runs at a time ----
    // Streams an OS window, or a docked view through the undock hand-shake or its screen
    // region; true when the capture started.
    bool StartCapture(uint32_t windowId, int fps, int width, int height);
    // Ends any stream, offscreen mode included, and redocks a view this core undocked.
    void StopCapture();
    // Switches to frames pushed by the host.
    void StartOffscreenCapture(int fps, int width, int height);
    // The input function of offscreen mode: heartbeats answered, every message queued.
    void HandleOffscreenInput(const std::string& message);
    std::string GetStreamStatusInternal();
    // Whether a data-channel message is a browser's heartbeat: three byte searches.
    static bool IsHeartbeat(const std::string& message);

    // ---- The host's side of the hand-shakes and polls ----
    int GetPendingUndockRequest() { return pendingUndockInstanceId.exchange(0); }
    void CompleteUndock(int instanceId, int osWindowId);
    int GetPendingRedockRequest() { return pendingRedockInstanceId.exchange(0); }
    void CompleteRedock(int instanceId);
    int GetPendingInput(char* buffer, int capacity);
    int GetActiveOffscreenWindowType(char* buffer, int capacity);
    float GetSecondsSinceLastHeartbeat();

    // ---- Settings routes ----
    // The quoted texts between the brackets after "iceServers", in order, as they stand.
    static std::vector<std::string> ParseIceServerList(const std::string& body);

    // ---- Fields ----
    // Shared with every callback the core hands out; outlives the instance when they do.
    const std::shared_ptr<CallGate> gate;

    std::mutex startStopMutex;                  // held for the whole of Start and of Stop
    std::atomic<bool> serverStarted{false};
    HttpSignaling http;
    WebRtcSession webrtc;                       // the core writes iceServers, audioEnabled, videoCodec

    // Replaced by every start. Read with std::atomic_load: whoever calls into one holds a
    // copy, so an old object is destroyed only once no call is inside it.
    std::shared_ptr<ICaptureSource> capture;
    std::shared_ptr<IInputInjector> inputInjector;
    // Replaced by a start or a codec change; set up, used and shut down only under
    // encoderMutex, which the encoded-frame handler never takes.
    std::unique_ptr<IVideoEncoder> encoder;
    std::mutex encoderMutex;
    std::atomic<bool> useVp8{false};            // written with encoder, under encoderMutex
    std::atomic<bool> h264Available{false};
    std::atomic<bool> vp8Available{false};
    std::mutex settingsMutex;                   // guards the two settings below
    std::string codecPreference = "h264";
    std::vector<std::string> configuredIceServers;

    std::mutex windowListMutex;                 // guards hostWindowListJson
    std::string hostWindowListJson = "[]";
    std::atomic<int> zorvanPid{0};

    // Stream settings and encoder state; atomics, read by replies without a lock.
    std::atomic<int> captureWindowId{0};
    std::atomic<int> captureFps{0};             // as requested; any value
    std::atomic<int> captureWidth{0};
    std::atomic<int> captureHeight{0};
    std::atomic<int> encoderWidth{0};           // 0 asks for a new set-up at the next frame
    std::atomic<int> encoderHeight{0};
    const int baseBitrateKbps = 4000;
    std::atomic<int> actualBitrateKbps{0};

    std::atomic<uint64_t> captureFrames{0};
    std::atomic<uint64_t> encodeCalls{0};
    std::atomic<uint64_t> encodeFails{0};
    std::atomic<uint64_t> nalUnits{0};
    std::atomic<uint64_t> encodedBytes{0};
    std::atomic<uint64_t> rtpSent{0};
    std::atomic<uint64_t> rtpErrors{0};         // only reset and reported
    // Microseconds, summed over the stream's frames: from capture or push to the encoded
    // output (nalUnits counts them), and inside the session's send (rtpSent counts them).
    std::atomic<uint64_t> encodeLatencyUs{0};
    std::atomic<uint64_t> sendUs{0};
    std::atomic<int> forceKeyframeCount{0};

    EncodeStatistics stats;                     // statsWindowStart ... statsStarted, own lock

    // Stream operations (starts and stops from the host and the HTTP workers) take turns
    // here; one that waits for its turn ends a running undock wait at its next round.
    std::mutex streamMutex;
    std::atomic<int> streamTurnsWaiting{0};
    // Counts server starts and stops: HTTP members of an earlier server start no stream.
    std::atomic<uint64_t> routeEpoch{0};
    const RoundSleep sleepRound;

    // Undock and redock hand-shake.
    std::atomic<int> pendingUndockInstanceId{0};
    std::atomic<int> pendingRedockInstanceId{0};
    std::mutex undockMutex;
    std::atomic<bool> undockCompleted{false};
    int undockCompletedInstanceId = 0;          // under undockMutex
    int undockResultWindowId = 0;               // under undockMutex
    int undockedInstanceId = 0;                 // under streamMutex

    // Offscreen mode.
    std::atomic<bool> offscreenActive{false};
    std::string activeOffscreenWindowType;      // under offscreenTypeMutex
    std::mutex offscreenTypeMutex;
    std::mutex inputQueueMutex;
    InputQueue pendingInput;                    // under inputQueueMutex, oldest first
    std::atomic<uint64_t> droppedInputMessages{0};  // let go by the input queues' bounds
    std::atomic<bool> heartbeatSeen{false};
    int64_t lastHeartbeat = 0;                  // under heartbeatMutex, steady clock ns
    std::mutex heartbeatMutex;
    PendingStreamRequest offscreenRequest;
    PendingStreamRequest compositeRequest;
    PendingResize resizeRequest;

    std::atomic<LogCallback> logCallback{nullptr};

    // Injects capture mode's data-channel input; stopped with the server.
    InputWorker captureInput{[this](const std::string& message) { HandleCaptureInput(message); }};

private:
    class HeldLog;
    class StreamTurn;
    // The frame path that holds encoderMutex, and where its log lines wait.
    std::atomic<std::thread::id> heldLogThread{};
    std::atomic<HeldLog*> heldLog{nullptr};

    enum class FramePath { Capture, Push };

    HttpSignalingCallbacks BuildCallbacks();
    // The members of the HTTP routes that have a body of their own; those that act on
    // streams take their turn and start nothing for a route of an earlier server (`epoch`).
    std::string StartStream(const std::string& body, uint64_t epoch);
    std::string StopStream(uint64_t epoch);
    std::string StartOffscreenStream(const std::string& body, uint64_t epoch);
    std::string HandleCompositeRequest(const std::string& body, const char* label, uint64_t epoch);
    std::string ResizeStream(const std::string& body);
    // What an offscreen or composite request asks for.
    struct OffscreenAsk {
        int fps;
        int width;
        int height;
        float dpr;
        std::string text;
    };
    // Switches to offscreen mode, leaves the request in `slot` and sets the stream's window
    // type; false for a member of an earlier server.
    bool OpenOffscreenRequest(uint64_t epoch, PendingStreamRequest& slot, const OffscreenAsk& ask,
                              const std::string& windowType);
    std::string GetEncoderDebug();
    std::string SetAudio(const std::string& body);
    std::string SetIceServers(const std::string& body);
    std::string GetIceServers();
    std::string SetCodec(const std::string& body);
    std::string GetCodec();

    bool StartCaptureHeld(const StreamTurn& turn, uint32_t windowId, int fps, int width, int height);
    void StopCaptureHeld(const StreamTurn& turn);
    void StartOffscreenHeld(const StreamTurn& turn, int fps, int width, int height);
    // Stores what a stream start asked for; the first frame then sets the encoder up.
    void SetStreamRequest(int windowId, int fps, int width, int height);
    void LeaveOffscreenMode();
    // The undock hand-shake for `instance`: the OS window it ended with, or 0. `cut` is set
    // when another stream operation or the core's release ended it early.
    uint32_t UndockView(int instance, bool& cut);
    uint32_t SearchNewWindow(int pid, const std::vector<uint32_t>& before, bool& cut);
    bool TakeUndockReport(int instance);
    void RedockView();
    bool UndockWaitCut() const { return streamTurnsWaiting.load() > 0 || Closing(); }
    // The input function that belongs to the current mode.
    void InstallInputCallback();
    // Seconds since the last heartbeat; heartbeatMutex held.
    float HeartbeatAgeLocked() const;
    HttpSignalingCallbacks::Reader GatedReader(std::function<std::string()> body);
    HttpSignalingCallbacks::Writer GatedWriter(std::function<std::string(const std::string&)> body);
    std::function<void(const std::string&)> GatedInput(void (QivaraServer::*handler)(const std::string&));
    void ReplaceBackEnds();
    void ProbeCodecs();
    void LogText(int level, const char* text);
    // Set-up when the size changed, then the key-frame decision and Encode; encoderMutex held.
    bool EncodeLocked(FramePath path, const uint8_t* pixels, int stride, int width, int height,
                      int64_t timestampUs);
    bool KeyframeDecision(FramePath path);
};
