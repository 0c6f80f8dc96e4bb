#include "core/QivaraServer.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/HeldLog.h"
#include "core/StreamTurn.h"
#include "log/Log.h"

namespace {

// How long releasing the core waits for the calls inside it.
constexpr auto kReleaseWait = std::chrono::seconds(3);

// Trivially destructible, so that threads still calling while the process exits read it
// safely: null before the instance is built and once it is released.
std::atomic<QivaraServer*> gInstance{nullptr};
// An instance that exit had to leave in place, still reachable.
std::atomic<QivaraServer*> gKept{nullptr};

// Releases the process-wide instance at exit once every call inside it has left; an
// instance that a call never leaves is kept, as the process is ending anyway.
void ReleaseAtExit() {
    QivaraServer* server = gInstance.exchange(nullptr);
    if (server == nullptr) return;
    QivaraServer::ProcessGate().Shut();
    if (QivaraServer::ProcessGate().WaitIdle(kReleaseWait)) {
        delete server;
    } else {
        gKept.store(server);
        qvrlog::Print("[QVR] Calls still running at exit; the core is left in place\n");
    }
}

void RealSleep(std::chrono::milliseconds round) { std::this_thread::sleep_for(round); }

}  // namespace

CallGate& QivaraServer::ProcessGate() {
    static CallGate* const processGate = new CallGate();
    return *processGate;
}

QivaraServer* QivaraServer::Instance() {
    static QivaraServer* const built = [] {
        // Exit handlers run in reverse order of registration, the destructors of function-local
        // statics among them. The HTTP library builds some of its statics at its first use,
        // and the server's threads use them until the release has stopped the server: built
        // here, before the release is registered, they are destroyed after it.
        HttpSignaling::PrepareLibrary();
        auto* server = new QivaraServer(std::shared_ptr<CallGate>(&ProcessGate(), [](CallGate*) {}), RealSleep);
        gInstance.store(server);
        std::atexit(&ReleaseAtExit);
        return server;
    }();
    (void)built;
    return gInstance.load();
}

QivaraServer::QivaraServer() : QivaraServer(std::make_shared<CallGate>(), RealSleep) {}

QivaraServer::QivaraServer(RoundSleep sleep) : QivaraServer(std::make_shared<CallGate>(), std::move(sleep)) {}

QivaraServer::QivaraServer(std::shared_ptr<CallGate> callGate, RoundSleep sleep)
    : gate(std::move(callGate)), sleepRound(std::move(sleep)) {}

QivaraServer::~QivaraServer() {
    gate->Shut();
    if (!gate->WaitIdle(kReleaseWait)) qvrlog::Print("[QVR] Calls still running while the core is released\n");
    // Nothing that a stopped server let go, a capture delivery or an encoder output can
    // reach the members now: the gate turns them away. End the threads that call in.
    http.Stop();
    if (auto source = std::atomic_load(&capture); source && source->IsCapturing()) source->Stop();
    webrtc.Close();
    captureInput.Stop();
    std::unique_ptr<IVideoEncoder> last;
    {
        std::lock_guard<std::mutex> lock(encoderMutex);
        last = std::move(encoder);
    }
    if (last) last->Shutdown();
}

// ---- Start and stop ----

int QivaraServer::Start(int port) {
    std::lock_guard<std::mutex> lock(startStopMutex);
    if (serverStarted) {
        if (http.IsRunning()) return http.GetBoundPort();
        qvrlog::Print("[QVR] HTTP server died unexpectedly, restarting...\n");
        serverStarted = false;
    }
    // Members of an earlier server start nothing from now on; the routes built below belong
    // to this start.
    routeEpoch.fetch_add(1);
    ReplaceBackEnds();
    ProbeCodecs();
    ApplyCodecPreference();
    HttpSignalingCallbacks callbacks = BuildCallbacks();
    {
        std::lock_guard<std::mutex> settings(settingsMutex);
        configuredIceServers.clear();
    }
    {
        std::lock_guard<std::mutex> session(webrtc.sessionMutex);
        webrtc.iceServers.clear();
    }
    {
        // Offscreen mode may be on: started before the server, or before a server that died.
        StreamTurn turn(*this);
        InstallInputCallback();
    }
    const int result = http.Start(port, callbacks);
    if (result > 0) {
        serverStarted = true;
        qvrlog::Print("[QVR] Server started on port %d\n", result);
    }
    return result;
}

// Each start makes new back-ends. The old ones may still be in use on other threads after a
// server that died on its own: their work is ended first, and each is destroyed by whoever
// lets go of it last.
void QivaraServer::ReplaceBackEnds() {
    {
        // Between two stream operations, so that none of a server that died starts the old
        // source after it was stopped here.
        StreamTurn turn(*this);
        std::shared_ptr<ICaptureSource> oldCapture =
            std::atomic_exchange(&capture, std::shared_ptr<ICaptureSource>(CreateCaptureSource()));
        if (oldCapture && oldCapture->IsCapturing()) oldCapture->Stop();
        std::atomic_exchange(&inputInjector, std::shared_ptr<IInputInjector>(CreateInputInjector()));
    }

    std::unique_ptr<IVideoEncoder> fresh = CreateVideoEncoder();
    std::unique_ptr<IVideoEncoder> old;
    {
        std::lock_guard<std::mutex> lock(encoderMutex);
        old = std::exchange(encoder, std::move(fresh));
        useVp8 = false;
    }
    // Out of the lock, nobody else can be inside it; its output thread is waited for.
    if (old) old->Shutdown();
}

void QivaraServer::ProbeCodecs() {
    h264Available = false;
    vp8Available = false;
    {
        std::lock_guard<std::mutex> lock(encoderMutex);
        if (encoder) {
            if (encoder->Init(320, 240, 15, 1000)) {
                h264Available = true;
                encoder->Shutdown();
                qvrlog::Print("[QVR] H.264 HW encoder available\n");
            } else {
                qvrlog::Print("[QVR] H.264 HW encoder unavailable\n");
                encoder->Shutdown();
            }
        }
    }
    if (CreateVp8Encoder()) {
        vp8Available = true;
        qvrlog::Print("[QVR] VP8 software encoder available\n");
    }
}

void QivaraServer::Stop() {
    std::lock_guard<std::mutex> lock(startStopMutex);
    if (!serverStarted) return;
    serverStarted = false;
    // The stop takes seconds while it ends a stream: the routes answer the shutdown answer
    // from now on, and members already running start nothing.
    http.StopServing();
    routeEpoch.fetch_add(1);
    StopCapture();
    pendingUndockInstanceId.exchange(0);
    {
        std::lock_guard<std::mutex> encoderLock(encoderMutex);
        if (encoder) encoder->Shutdown();
    }
    webrtc.Close();
    // Input that still waits belongs to the stream that ended.
    captureInput.Stop();
    http.Stop();
    captureFrames = 0;
    qvrlog::Print("[QVR] Server stopped\n");
}

bool QivaraServer::IsRunning() const { return serverStarted && http.IsRunning(); }

int QivaraServer::GetBoundPort() const { return serverStarted ? http.GetBoundPort() : 0; }

void QivaraServer::SetZorvanPid(int pid) {
    zorvanPid.exchange(pid);
    qvrlog::Print("[QVR] Zorvan PID set to %d\n", pid);
}

bool QivaraServer::SendDataChannelMessage(const char* data, int length) {
    if (data == nullptr || length < 1) return false;
    if (webrtc.SendDataChannelMessage(std::string(data, static_cast<size_t>(length)))) return true;
    Log(1, "[QVR-C++] SendDataChannelMessage REJECTED (len=%d)", length);
    return false;
}

void QivaraServer::HandleCaptureInput(const std::string& message) {
    if (const auto injector = std::atomic_load(&inputInjector)) injector->ProcessInputEvent(message);
}

void QivaraServer::PostCaptureInput(const std::string& message) {
    if (const uint64_t dropped = captureInput.Post(message)) droppedInputMessages += dropped;
}

// ---- Logging ----

void QivaraServer::SetLogCallback(LogCallback callback) {
    logCallback.exchange(callback);
    if (callback != nullptr) Log(0, "[QVR-C++] Log callback registered");
}

void QivaraServer::Log(int level, const char* format, ...) {
    char text[kLogCapacity];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogText(level, text);
}

void QivaraServer::LogText(int level, const char* text) {
    // Only the thread that holds the encoder lock finds its own slot here.
    if (heldLogThread.load() == std::this_thread::get_id()) {
        if (HeldLog* held = heldLog.load(); held != nullptr && held->Hold(level, text)) return;
    }
    if (const LogCallback callback = logCallback.load())
        callback(level, text);
    else
        qvrlog::Print("%s\n", text);
}

QivaraServer::HeldLog::~HeldLog() {
    for (int i = 0; i < count; ++i) core.LogText(levels[i], lines[i]);
}

bool QivaraServer::HeldLog::Hold(int level, const char* text) {
    if (count == kLines) return false;
    std::strncpy(lines[count], text, kLogCapacity - 1);
    lines[count][kLogCapacity - 1] = '\0';
    levels[count++] = level;
    return true;
}
