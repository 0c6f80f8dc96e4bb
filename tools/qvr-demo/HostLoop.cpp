/*
 * Runs the editor-side host thread that answers the library. Start records how far the desktop's
 * posted events already go and starts Run, which repeats a fixed order every tick: dock answers,
 * stream requests, page messages, heartbeat, window events, then a frame if one is due. The
 * Offscreen record, the event sequence and the key focus belong to that thread alone; EditorViews
 * takes the input and draws the panes. Stop must join the thread before the views, desktop or
 * library go away, and the destructor calls it for that reason.
 */
#include "tools/qvr-demo/HostLoop.h"

#include <algorithm>
#include <cmath>

#include "tools/qvr-demo/DemoLog.h"
#include "tools/qvr-demo/JsonScan.h"
#include "tools/qvr-demo/TimeCode.h"

namespace demo {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 10ms;
constexpr auto kReportEvery = 2s;
// Without heartbeats for this long the page is taken to be gone, and rendering pauses.
constexpr float kHeartbeatSilence = 10.0f;
constexpr int kDefaultWidth = 1280, kDefaultHeight = 720;
constexpr int kMaxSide = 4096;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frames the library's encoders take: even sides within reason.
int FrameSide(int requested, int fallback) {
    if (requested <= 0) return fallback;
    // Encoders take even sides only: 1001 becomes 1000, 5 becomes 16 and 5000 becomes 4096, while
    // 0 or a negative value keeps the fallback.
    return std::clamp(requested, 16, kMaxSide) & ~1;
}

}  // namespace

// Each lambda reports a change in the docked Inspector to the library through a fresh window list,
// so that the library sees the change as soon as it happens.
HostLoop::HostLoop(const qvrhost::QivaraApi& api, EditorViews& v, EditorDesktop& d) : qvr(api), views(v), desktop(d) {
    dock.undock = [this](int instance) {
        const cg::WindowID window = desktop.Undock(instance);
        // A window id of 0 means the desktop had no docked view for this instance; 0 is also the
        // answer given back to the library.
        if (window == 0) {
            Say("cannot undock instance %d: no such docked view", instance);
            return 0;
        }
        qvr.UpdateWindowList(desktop.HostWindowList().c_str());
        Say("undocked Inspector (instance %d) into window %u", instance, window);
        views.Print("[host] Inspector undocked");
        return static_cast<int>(window);
    };
    dock.redock = [this](int instance) {
        if (!desktop.Redock(instance)) {
            Say("redock of instance %d: it was not undocked", instance);
            return;
        }
        qvr.UpdateWindowList(desktop.HostWindowList().c_str());
        Say("redocked Inspector (instance %d)", instance);
        views.Print("[host] Inspector docked again");
    };
}

void HostLoop::Start() {
    stop = false;
    lastReport = Clock::now();
    // The log so far is the page's past, not news for this host.
    const auto events = desktop::PostedEvents();
    // Events already posted before the start are skipped, so only events with a higher sequence
    // reach the views.
    eventsSeen = events.empty() ? 0 : events.back().sequence;
    thread = std::thread([this] { Run(); });
}

void HostLoop::Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
}

void HostLoop::Run() {
    while (!stop) {
        // Undock and redock requests are answered before new streams are taken, so a layout change
        // is in the window list before this tick's frames are drawn.
        dock.Poll(qvr);
        TakeStreamRequests();
        DrainMessages();
        WatchHeartbeat();
        FollowPostedEvents();
        // The loop sleeps for at most 10 ms, and less when the next frame is due sooner: at 60 fps
        // it wakes about every 16.7 ms rather than drifting a whole tick.
        auto wake = Clock::now() + kPoll;
        if (offscreen.on && !offscreen.paused) {
            if (Clock::now() >= offscreen.next) RenderAndPush();
            wake = std::min(wake, offscreen.next);
        }
        const auto now = Clock::now();
        if (now - lastReport >= kReportEvery) Report(now);
        std::this_thread::sleep_until(wake);
    }
}

void HostLoop::TakeStreamRequests() {
    char text[8192];
    int fps = 0, width = 0, height = 0;
    float dpr = 0;
    if (qvr.GetPendingOffscreenRequest(text, sizeof text, &fps, &width, &height, &dpr)) {
        Say("offscreen request: view %s, %dx%d @%d fps (dpr %.2f)", text, width, height, fps, dpr);
        // An offscreen request is a composite of a single pane. If a composite request is also
        // waiting, Begin runs again for it and replaces this stream.
        Begin(text, {Pane{text}}, fps, width, height);
    }
    if (qvr.GetPendingCompositeRequest(text, sizeof text, &fps, &width, &height, &dpr)) {
        std::vector<Pane> panes = ParseLayout(text);
        std::string names;
        for (const Pane& p : panes) names += (names.empty() ? "" : "+") + p.viewType;
        Say("composite request: %s, %dx%d @%d fps", names.c_str(), width, height, fps);
        Begin("composite " + names, std::move(panes), fps, width, height);
    }
    if (qvr.GetPendingResize(&width, &height, &dpr)) {
        Say("resize request: %dx%d (dpr %.2f)", width, height, dpr);
        // A resize with no stream running has nothing to apply to and is only logged.
        if (offscreen.on) {
            offscreen.width = FrameSide(width, offscreen.width);
            offscreen.height = FrameSide(height, offscreen.height);
        }
    }
    // The stream ends once the library no longer reports it as active, and the reset clears the
    // pause and the figures along with it.
    if (offscreen.on && !qvr.IsOffscreenActive()) {
        Say("offscreen stream of %s ended", offscreen.name.c_str());
        offscreen = Offscreen{};
    }
}

void HostLoop::Begin(const std::string& name, std::vector<Pane> panes, int fps, int width, int height) {
    offscreen = Offscreen{};
    offscreen.on = true;
    offscreen.name = name;
    offscreen.panes = std::move(panes);
    // A requested rate of 0 or less means 30 fps; every other rate is clamped to the range 1 to
    // 120.
    offscreen.fps = std::clamp(fps > 0 ? fps : 30, 1, 120);
    offscreen.width = FrameSide(width, kDefaultWidth);
    offscreen.height = FrameSide(height, kDefaultHeight);
    offscreen.next = Clock::now();
    // Resetting the report clock makes the first report cover only this stream.
    lastReport = offscreen.next;
    // Keys go to what the page shows until a click there picks another view.
    keyFocus = offscreen.panes.front().viewType;
}

void HostLoop::RenderAndPush() {
    Offscreen& s = offscreen;
    const auto start = Clock::now();
    const size_t stride = static_cast<size_t>(s.width) * 4;
    // The frame buffer is reused between frames and only resized when the size changes, at 4 bytes
    // per pixel with no padding between rows.
    s.frame.resize(stride * static_cast<size_t>(s.height));
    const Canvas canvas{s.frame.data(), static_cast<int32_t>(stride), s.width, s.height};
    const uint64_t drawnAt = WallClockUs();
    for (const Pane& p : s.panes) {
        // Pane fractions become pixels here: a pane at x 0.5 with w 0.5 in a 1280-wide frame
        // covers x from 640, 640 pixels wide.
        const int x = static_cast<int>(std::lround(p.x * s.width)), y = static_cast<int>(std::lround(p.y * s.height));
        const int w = static_cast<int>(std::lround(p.w * s.width)), h = static_cast<int>(std::lround(p.h * s.height));
        views.Draw(p.viewType, canvas.Sub(x, y, w, h), drawnAt);
    }
    // Stamped last, so that the code tells when the frame left the host.
    DrawTimeCode(canvas, WallClockUs());
    const auto rendered = Clock::now();
    if (qvr.PushFrame(s.frame.data(), s.width, s.height, static_cast<int>(stride))) {
        ++s.pushed;
    } else {
        ++s.failed;
    }
    const auto pushed = Clock::now();
    s.render += rendered - start;
    s.push += pushed - rendered;
    // Late frames are not made up for: the next one is due a period after this one.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.fps));
    s.next += period;
    // At 30 fps the period is about 33.3 ms. If a frame finishes after its successor was due, the
    // next one is set about 16.7 ms after the push instead of a burst of catch-up frames.
    if (s.next < pushed) s.next = pushed + period / 2;
}

void HostLoop::DrainMessages() {
    char text[4096];
    for (int n; (n = qvr.GetPendingInput(text, sizeof text)) > 0;) ApplyMessage(std::string(text, static_cast<size_t>(n)));
}

void HostLoop::ApplyMessage(const std::string& message) {
    const std::string type = JsonText(message, "type");
    // Heartbeat messages carry nothing for the views and are dropped here.
    if (type == "heartbeat") return;
    const bool mouse = type == "mousedown" || type == "mouseup" || type == "mousemove" || type == "wheel";
    if (!mouse && type != "keydown" && type != "keyup") {
        Say("message from the page: %.200s", message.c_str());
        return;
    }
    // Page input needs a running stream, because its coordinates are in the streamed frame's
    // pixels.
    if (!offscreen.on) return;
    const std::string line =
        ApplyFrameInput(views, offscreen.panes, offscreen.width, offscreen.height, keyFocus, message);
    if (!line.empty()) Say("%s", line.c_str());
}

void HostLoop::WatchHeartbeat() {
    if (!offscreen.on) return;
    const float age = qvr.GetSecondsSinceLastHeartbeat();
    // A stream pauses after more than 10 s of silence and resumes only once a heartbeat is under 1
    // s old. A negative age never resumes it.
    if (!offscreen.paused && age > kHeartbeatSilence) {
        offscreen.paused = true;
        Say("no heartbeat from the page for %.0f s: rendering of %s paused", age, offscreen.name.c_str());
    } else if (offscreen.paused && age >= 0 && age < 1.0f) {
        offscreen.paused = false;
        // Setting next to now makes the first frame after the pause render at once.
        offscreen.next = Clock::now();
        Say("heartbeats again: rendering of %s resumed", offscreen.name.c_str());
    }
}

void HostLoop::FollowPostedEvents() {
    for (const desktop::PostedEvent& e : desktop::PostedEventsAfter(eventsSeen)) {
        eventsSeen = e.sequence;
        if (e.type == cg::EventType::KeyDown || e.type == cg::EventType::KeyUp) {
            // Key events count only when the demo's process is the target or is frontmost, and
            // only key-downs reach the views. Keys go to the focused view, not to the view under
            // the pointer.
            if (e.targetPid != desktop.Pid() && e.frontmostPid != desktop.Pid()) continue;
            if (!e.keyDown) continue;
            views.Key(keyFocus, e.keyCode);
            const char c = EditorViews::KeyCharacter(e.keyCode);
            Say("%s window: key down 0x%02x%s%c%s", keyFocus.c_str(), e.keyCode, c ? " '" : "", c ? c : ' ',
                c ? "'" : "");
            continue;
        }
        cg::Point local{};
        cg::Size size{};
        const std::string view = desktop.ViewAt(e.windowId, e.location, local, size);
        // An empty name means the event's location lies on no view, so the event is not applied.
        if (view.empty()) continue;
        const std::string line = ApplyWindowInput(views, view, local, size, e, keyFocus);
        if (!line.empty()) Say("%s", line.c_str());
    }
}

void HostLoop::Report(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - lastReport).count();
    lastReport = now;
    Offscreen& s = offscreen;
    // The report clock moves on even when nothing is reported, so each report covers only the time
    // since the previous one.
    if (!s.on || s.paused || s.pushed + s.failed == 0) return;
    const int frames = s.pushed + s.failed;
    Say("offscreen %s %dx%d @%d: %.1f fps pushed, %d refused, render %.2f ms, push %.2f ms per frame, heartbeat %.1f s "
        "ago",
        s.name.c_str(), s.width, s.height, s.fps, s.pushed / seconds, s.failed, Ms(s.render) / frames,
        Ms(s.push) / frames, qvr.GetSecondsSinceLastHeartbeat());
    s.pushed = s.failed = 0;
    s.render = s.push = {};
}

}  // namespace demo
