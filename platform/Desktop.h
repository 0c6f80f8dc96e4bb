#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "platform/EventPosting.h"
#include "platform/Export.h"
#include "platform/Geometry.h"

// The simulated desktop behind the window server, screen capture, event posting and
// the workspace: displays, processes, windows, the events posted to them, the audio it
// plays and switches that make the services fail. Hosts and tests drive it; the
// services only read it. One desktop per process; every function is thread-safe.
namespace desktop {

// A BGRA picture (byte 0 blue), rows `stride` bytes apart.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    std::vector<uint8_t> pixels;

    // Every pixel 0xAARRGGBB (so blue is byte 0 in memory).
    PLATFORM_EXPORT static std::shared_ptr<Picture> Filled(int32_t width, int32_t height, uint32_t argb);
};

// Draws one frame of a window at the window's size in points; may run on several
// capture threads at once. timeUs is the frame's capture time.
using DrawFunction =
    std::function<void(uint8_t* pixels, int32_t stride, int32_t width, int32_t height, int64_t timeUs)>;

// What a window shows: a picture (scaled to the window's size) or a drawing function.
struct WindowContent {
    std::shared_ptr<const Picture> picture;
    std::shared_ptr<const DrawFunction> draw;
};

struct WindowSpec {
    int32_t pid = 0;  // a process of the desktop
    std::string title;
    cg::Rect bounds;  // points, global space
    int32_t layer = 0;
    bool onScreen = true;
    bool desktopElement = false;  // wallpaper, icons: left out on request
    WindowContent content;
};

struct WindowState {
    cg::WindowID id = 0;
    WindowSpec spec;
};

// Processes. pid 0 picks a free id; returns the pid, or 0 when it is taken.
PLATFORM_EXPORT int32_t CreateProcess(const std::string& name, int32_t pid = 0);
// Closes its windows; false when there is no such process.
PLATFORM_EXPORT bool TerminateProcess(int32_t pid);
// At once, whatever the activation delay; 0 leaves no application in front.
PLATFORM_EXPORT void SetFrontmostProcess(int32_t pid);
PLATFORM_EXPORT int32_t FrontmostProcess();
// Time between an application's activation and its coming to the front; negative:
// activation never takes effect.
PLATFORM_EXPORT void SetActivationDelay(std::chrono::milliseconds delay);
// While held, a request to activate an application waits inside the request until the hold
// ends (at most 10 s): an application that answers as slowly as a test needs.
PLATFORM_EXPORT void HoldActivations(bool hold);
// How many activation requests wait on the hold now.
PLATFORM_EXPORT int WaitingActivations();

// Displays. The desktop starts with one 1920 x 1080 display at the origin.
PLATFORM_EXPORT cg::DisplayID AddDisplay(cg::Rect frame);

// Windows. A new window is the frontmost of its layer. Returns its id (below
// 0x10000000), or 0 when the process does not exist.
PLATFORM_EXPORT cg::WindowID CreateWindow(const WindowSpec& spec);
PLATFORM_EXPORT bool MoveWindow(cg::WindowID id, cg::Rect bounds);
PLATFORM_EXPORT bool SetWindowTitle(cg::WindowID id, const std::string& title);
PLATFORM_EXPORT bool SetWindowOnScreen(cg::WindowID id, bool onScreen);
PLATFORM_EXPORT bool SetWindowContent(cg::WindowID id, WindowContent content);
PLATFORM_EXPORT bool OrderWindowFront(cg::WindowID id);
PLATFORM_EXPORT bool CloseWindow(cg::WindowID id);
// Front to back: higher layers first, then the window order.
PLATFORM_EXPORT std::vector<WindowState> Windows();

// Fills `frames` frames of `channels` interleaved samples at `sampleRate`, starting at
// sample frame `firstFrame` of the capture.
using AudioSignal = std::function<void(int64_t firstFrame, int32_t frames, int32_t channels,
                                       int32_t sampleRate, float* interleaved)>;
// What the desktop plays from now on; an empty signal is silence.
PLATFORM_EXPORT void PlayAudio(AudioSignal signal);

// One event as it was posted.
struct PostedEvent {
    uint64_t sequence = 0;  // from 1 (after a reset or a clear), in posting order
    cg::EventType type = cg::EventType::MouseMoved;
    cg::Point location;
    cg::MouseButton button = cg::MouseButton::Left;
    int32_t wheelDelta = 0;  // vertical, in its unit
    cg::ScrollEventUnit wheelUnit = cg::ScrollEventUnit::Pixel;
    cg::KeyCode keyCode = 0;
    bool keyDown = false;
    int32_t targetPid = 0;      // 0: the system's event stream
    cg::WindowID windowId = 0;  // mouse and wheel: the on-screen window under the location
    int32_t frontmostPid = 0;   // the application in front when it was posted
};
// The newest 100000 events, oldest first.
PLATFORM_EXPORT std::vector<PostedEvent> PostedEvents();
// Those of them whose sequence number is above `sequence`, oldest first: what a reader that
// has seen the events up to `sequence` has not seen yet.
PLATFORM_EXPORT std::vector<PostedEvent> PostedEventsAfter(uint64_t sequence);
PLATFORM_EXPORT void ClearPostedEvents();
// True once at least `count` events are in the log, false at the time-out.
PLATFORM_EXPORT bool WaitForPostedEvents(size_t count, std::chrono::milliseconds timeout);

// Failure switches of the services.
struct Faults {
    bool compressionSessionCreateFails = false;
    bool windowListUnavailable = false;  // the window server gives no list
    bool windowNamesWithheld = false;    // window dictionaries without a name
    bool shareableContentError = false;  // the content query answers with an error
    bool shareableContentEmpty = false;  // its content lists no window and no display
    bool screenOutputRegistrationFails = false;
    bool audioOutputRegistrationFails = false;
    bool streamStartError = false;  // the start's handler gets an error
    // Delays of the handlers of the content query, the stream start and the stream
    // stop; negative: the handler never comes (the start and stop still happen).
    std::chrono::milliseconds contentHandlerDelay{0};
    std::chrono::milliseconds startHandlerDelay{0};
    std::chrono::milliseconds stopHandlerDelay{0};
};
PLATFORM_EXPORT void SetFaults(const Faults& faults);
PLATFORM_EXPORT Faults CurrentFaults();

// What the H.264 compression sessions were given: each session's size and every
// property set on it, in order, whether the session took it or not; and how many frames
// each dropped to keep pace.
struct EncodingProperty {
    enum class Kind { Boolean, Number, String, Other };
    std::string key;
    Kind kind = Kind::Other;
    bool boolean = false;                                // Boolean
    cf::NumberType numberType = cf::NumberType::SInt32;  // Number: the type it was made with
    int64_t integer = 0;                                 // Number, integer types
    double real = 0;                                     // Number, any type
    std::string text;                                    // String
};
struct EncodingSessionRecord {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<EncodingProperty> properties;
    int64_t droppedFrames = 0;
};
// The newest 64 sessions, oldest first.
PLATFORM_EXPORT std::vector<EncodingSessionRecord> EncodingSessions();

// Back to the starting state: one display, no process, no window, no event, silence,
// no fault, no activation delay or hold (waiting requests go on), no encoding session on record.
PLATFORM_EXPORT void Reset();

}  // namespace desktop
