/*
 * Simulates a desktop window server in one process-wide model guarded by one mutex. The model
 * holds processes, layered and stacked windows, displays, the pointer, audio, posted input events,
 * injected faults and encoder session records. Public calls let a test build and change this
 * state, and the internal calls let capture and input code read snapshots and post events.
 * RequestActivation only records a pending pid and a due time; settleLocked applies it lazily
 * whenever the frontmost process, the window order or an event is read. Events are numbered and
 * kept in a bounded log, and waiters are woken through eventsChanged.
 */
#include "platform/Desktop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/internal/DesktopModel.h"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Window ids start at 100 and stop below kWindowIdLimit; CreateWindow returns 0 once that limit is
// reached.
constexpr cg::WindowID kFirstWindowId = 100;
constexpr cg::WindowID kWindowIdLimit = 0x10000000;  // ids above stand for other things
// Pids handed out when the caller gives none start here.
constexpr int32_t kFirstPid = 1000;
// The log keeps the newest events; a host that runs for hours loses the oldest.
constexpr size_t kEventLogLimit = 100000;
// Every stream start probes the encoder; only the newest sessions are kept.
constexpr size_t kEncodingSessionLimit = 64;
// The longest a held activation waits, so that a test that forgets to release it still ends.
constexpr auto kActivationHoldLimit = std::chrono::seconds(10);

// stack comes from one global counter, so no two windows share a value.
struct WindowRecord {
    cg::WindowID id = 0;
    WindowSpec spec;
    uint64_t stack = 0;  // larger is nearer the front within a layer
};

struct Model {
    std::mutex mutex;
    std::condition_variable eventsChanged;
    // Everything below is guarded by mutex.
    std::vector<internal::DisplayState> displays;
    std::map<int32_t, internal::ProcessState> processes;
    std::vector<WindowRecord> windows;
    // 0 means no process is frontmost.
    int32_t frontmost = 0;
    // A pid waiting to become frontmost at activationDue; 0 when none is pending.
    int32_t activating = 0;
    Clock::time_point activationDue;
    // A negative delay makes requests succeed without ever taking effect.
    std::chrono::milliseconds activationDelay{0};
    bool activationHeld = false;
    // The number of RequestActivation callers currently blocked on activationReleased.
    int activationsWaiting = 0;
    std::condition_variable activationReleased;
    std::deque<PostedEvent> events;
    // The sequence number of the newest event, which keeps counting after old events leave the
    // log.
    uint64_t eventsPosted = 0;
    cg::Point pointer;
    AudioSignal audio;
    Faults faults;
    std::deque<std::pair<uint64_t, EncodingSessionRecord>> encodingSessions;  // by id, oldest first
    uint64_t nextEncodingSession = 1;
    cg::WindowID nextWindowId = kFirstWindowId;
    int32_t nextPid = kFirstPid;
    cg::DisplayID nextDisplayId = 1;
    uint64_t nextStack = 1;

    Model() { resetLocked(); }

    // Restores one 1920x1080 display with id 1, so the next added display gets id 2. The window,
    // pid, stack and encoder-session counters keep running, so ids from before a reset are not
    // reused. The notify wakes held requesters, which then see activationHeld false.
    void resetLocked() {
        displays = {{1, cg::RectMake(0, 0, 1920, 1080)}};
        processes.clear();
        windows.clear();
        frontmost = 0;
        activating = 0;
        activationDelay = std::chrono::milliseconds(0);
        activationHeld = false;
        activationReleased.notify_all();
        events.clear();
        eventsPosted = 0;
        pointer = {};
        audio = nullptr;
        faults = Faults{};
        encodingSessions.clear();
        nextDisplayId = 2;
    }

    // Activations whose time has come take effect when the desktop is next looked at.
    void settleLocked() {
        if (activating == 0 || Clock::now() < activationDue) return;
        // The pending request is cleared before the process check, so a request for a process that
        // has since gone is dropped.
        const int32_t pid = std::exchange(activating, 0);
        if (processes.count(pid) == 0) return;
        frontmost = pid;
        std::vector<WindowRecord*> own;
        for (WindowRecord& w : windows)
            if (w.spec.pid == pid) own.push_back(&w);
        // The process's windows are renumbered in their old order, so they come to the front
        // together. With its windows at 3 and 7, another window at 9 and nextStack 10, they become
        // 10 and 11, and the order is 11, 10, 9.
        std::sort(own.begin(), own.end(), [](auto* a, auto* b) { return a->stack < b->stack; });
        for (WindowRecord* w : own) w->stack = nextStack++;
    }

    // A higher layer comes first, then a larger stack. The pointers stay valid only while the lock
    // is held and windows is unchanged.
    std::vector<const WindowRecord*> frontToBackLocked() {
        settleLocked();
        std::vector<const WindowRecord*> list;
        for (const WindowRecord& w : windows) list.push_back(&w);
        std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) {
            if (a->spec.layer != b->spec.layer) return a->spec.layer > b->spec.layer;
            return a->stack > b->stack;
        });
        return list;
    }

    WindowRecord* findLocked(cg::WindowID id) {
        for (WindowRecord& w : windows)
            if (w.id == id) return &w;
        return nullptr;
    }

    internal::WindowSnapshot snapshotLocked(const WindowRecord& w) {
        auto process = processes.find(w.spec.pid);
        // The process name is empty if its process is gone.
        return {w.id, w.spec, process == processes.end() ? std::string() : process->second.name};
    }
};

// Never destroyed, as the system's own window server outlives its clients: capture and
// encoder threads of a process that is exiting may still read it after the exit handlers.
Model& TheModel() {
    // Built on first use; the function-local static makes that construction happen once even
    // across threads.
    static Model* const model = new Model;
    return *model;
}

// Returns false for an unknown id. change runs under the model mutex, so it must not lock it
// again.
template <class F>
bool WithWindow(cg::WindowID id, F change) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    WindowRecord* w = m.findLocked(id);
    if (w == nullptr) return false;
    change(*w);
    return true;
}

// Half-open: for origin x 0 and width 100, x 99 is inside and x 100 is not.
bool Contains(const cg::Rect& r, cg::Point p) {
    return p.x >= r.origin.x && p.y >= r.origin.y && p.x < r.origin.x + r.size.width &&
           p.y < r.origin.y + r.size.height;
}

}  // namespace

std::shared_ptr<Picture> Picture::Filled(int32_t width, int32_t height, uint32_t argb) {
    auto picture = std::make_shared<Picture>();
    picture->width = std::max(width, 0);
    picture->height = std::max(height, 0);
    picture->stride = picture->width * 4;
    picture->pixels.resize(size_t(picture->stride) * size_t(picture->height));
    // The low byte goes first, so 0xFF102030 is stored as 30 20 10 FF per pixel. Rows have no
    // padding, and negative sizes become an empty picture.
    const uint8_t bytes[4] = {uint8_t(argb), uint8_t(argb >> 8), uint8_t(argb >> 16), uint8_t(argb >> 24)};
    for (size_t i = 0; i < picture->pixels.size(); ++i) picture->pixels[i] = bytes[i % 4];
    return picture;
}

int32_t CreateProcess(const std::string& name, int32_t pid) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // With no pid given, the first free one from nextPid upward is taken. An explicit pid that
    // already exists returns 0, and an explicit pid does not advance nextPid, so the loop skips it
    // later.
    if (pid <= 0) {
        while (m.processes.count(m.nextPid) != 0) ++m.nextPid;
        pid = m.nextPid++;
    } else if (m.processes.count(pid) != 0) {
        return 0;
    }
    m.processes[pid] = {pid, name};
    return pid;
}

// Returns false for an unknown pid. Otherwise the process's windows go with it, and it stops being
// frontmost or pending.
bool TerminateProcess(int32_t pid) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.processes.erase(pid) == 0) return false;
    m.windows.erase(std::remove_if(m.windows.begin(), m.windows.end(),
                                   [&](const WindowRecord& w) { return w.spec.pid == pid; }),
                    m.windows.end());
    if (m.frontmost == pid) m.frontmost = 0;
    if (m.activating == pid) m.activating = 0;
    return true;
}

// Takes effect at once and cancels any pending activation; an unknown pid leaves no process
// frontmost.
void SetFrontmostProcess(int32_t pid) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.activating = 0;
    m.frontmost = m.processes.count(pid) != 0 ? pid : 0;
}

int32_t FrontmostProcess() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Settling first makes an activation whose time has come visible to this read.
    m.settleLocked();
    return m.frontmost;
}

void SetActivationDelay(std::chrono::milliseconds delay) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Applies only to later requests; a pending one keeps its due time.
    m.activationDelay = delay;
}

void HoldActivations(bool hold) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.activationHeld = hold;
    // Releasing wakes every requester blocked in RequestActivation.
    if (!hold) m.activationReleased.notify_all();
}

int WaitingActivations() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.activationsWaiting;
}

cg::DisplayID AddDisplay(cg::Rect frame) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Display ids come from a counter; the frame is not checked against other displays.
    const cg::DisplayID id = m.nextDisplayId++;
    m.displays.push_back({id, frame});
    return id;
}

cg::WindowID CreateWindow(const WindowSpec& spec) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Returns 0 for an unknown process or once ids run out. A new window takes the next stack
    // value, so it comes to the front of its layer.
    if (m.processes.count(spec.pid) == 0 || m.nextWindowId >= kWindowIdLimit) return 0;
    WindowRecord w;
    w.id = m.nextWindowId++;
    w.spec = spec;
    w.stack = m.nextStack++;
    m.windows.push_back(std::move(w));
    return m.windows.back().id;
}

bool MoveWindow(cg::WindowID id, cg::Rect bounds) {
    return WithWindow(id, [&](WindowRecord& w) { w.spec.bounds = bounds; });
}

bool SetWindowTitle(cg::WindowID id, const std::string& title) {
    return WithWindow(id, [&](WindowRecord& w) { w.spec.title = title; });
}

bool SetWindowOnScreen(cg::WindowID id, bool onScreen) {
    return WithWindow(id, [&](WindowRecord& w) { w.spec.onScreen = onScreen; });
}

bool SetWindowContent(cg::WindowID id, WindowContent content) {
    return WithWindow(id, [&](WindowRecord& w) { w.spec.content = std::move(content); });
}

bool OrderWindowFront(cg::WindowID id) {
    Model& m = TheModel();
    // Raises the window only within its layer; windows of higher layers stay above it.
    return WithWindow(id, [&](WindowRecord& w) { w.stack = m.nextStack++; });
}

bool CloseWindow(cg::WindowID id) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it =
        std::find_if(m.windows.begin(), m.windows.end(), [&](const WindowRecord& w) { return w.id == id; });
    if (it == m.windows.end()) return false;
    m.windows.erase(it);
    return true;
}

std::vector<WindowState> Windows() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<WindowState> list;
    // Front to back, including off-screen windows.
    for (const WindowRecord* w : m.frontToBackLocked()) list.push_back({w->id, w->spec});
    return list;
}

void PlayAudio(AudioSignal signal) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.audio = std::move(signal);
}

std::vector<PostedEvent> PostedEvents() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return {m.events.begin(), m.events.end()};
}

std::vector<PostedEvent> PostedEventsAfter(uint64_t sequence) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Sequence numbers rise by one from the front, so the unseen ones are a tail.
    auto first = m.events.end();
    while (first != m.events.begin() && std::prev(first)->sequence > sequence) --first;
    return {first, m.events.end()};
}

void ClearPostedEvents() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.events.clear();
    // Numbering restarts at 1, so a sequence kept from before the clear matches no new event in
    // PostedEventsAfter until the count passes it.
    m.eventsPosted = 0;
}

bool WaitForPostedEvents(size_t count, std::chrono::milliseconds timeout) {
    Model& m = TheModel();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Counts events in the log, not events posted since the call, so events already logged count
    // toward count. The log never holds more than kEventLogLimit, so a larger count can only time
    // out, giving false.
    return m.eventsChanged.wait_for(lock, timeout, [&] { return m.events.size() >= count; });
}

void SetFaults(const Faults& faults) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.faults = faults;
}

Faults CurrentFaults() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.faults;
}

std::vector<EncodingSessionRecord> EncodingSessions() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<EncodingSessionRecord> list;
    // Oldest first, and at most kEncodingSessionLimit of them.
    for (const auto& entry : m.encodingSessions) list.push_back(entry.second);
    return list;
}

void Reset() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.resetLocked();
}

namespace internal {

std::vector<WindowSnapshot> SnapshotWindows() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<WindowSnapshot> list;
    // The same front-to-back order as Windows, with each owner's process name added.
    for (const WindowRecord* w : m.frontToBackLocked()) list.push_back(m.snapshotLocked(*w));
    return list;
}

std::optional<WindowSnapshot> FindWindow(cg::WindowID id) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A plain lookup that neither settles activations nor orders windows.
    const WindowRecord* w = m.findLocked(id);
    if (w == nullptr) return std::nullopt;
    return m.snapshotLocked(*w);
}

std::vector<DisplayState> SnapshotDisplays() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.displays;
}

std::optional<ProcessState> FindProcess(int32_t pid) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.processes.find(pid);
    if (it == m.processes.end()) return std::nullopt;
    return it->second;
}

bool RequestActivation(int32_t pid) {
    Model& m = TheModel();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Returns false for an unknown pid, and again if the process ends while the request is held.
    if (m.processes.count(pid) == 0) return false;
    if (m.activationHeld) {
        ++m.activationsWaiting;
        // Waits until the hold is released or kActivationHoldLimit passes; after a timeout the
        // request goes on even though the hold is still set.
        m.activationReleased.wait_for(lock, kActivationHoldLimit, [&] { return !m.activationHeld; });
        --m.activationsWaiting;
        if (m.processes.count(pid) == 0) return false;
    }
    if (m.activationDelay.count() < 0) return true;  // asked for, never granted
    // A new request replaces any pending one. With a delay of 0 the due time has already come, so
    // settleLocked applies it before returning.
    m.activating = pid;
    m.activationDue = Clock::now() + m.activationDelay;
    m.settleLocked();
    return true;
}

void RecordEvent(PostedEvent event) {
    Model& m = TheModel();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Every type other than a key event counts as a mouse event: it moves the pointer and is
        // aimed at the frontmost on-screen window containing it. Key events keep windowId 0.
        const bool mouse = event.type != cg::EventType::KeyDown && event.type != cg::EventType::KeyUp;
        event.windowId = 0;
        if (mouse) {
            m.pointer = event.location;
            for (const WindowRecord* w : m.frontToBackLocked()) {
                if (w->spec.onScreen && Contains(w->spec.bounds, event.location)) {
                    event.windowId = w->id;
                    break;
                }
            }
        }
        // Settling before the stamp lets an activation that has come due be seen by this event.
        m.settleLocked();
        event.frontmostPid = m.frontmost;
        // The first event after a reset or a clear gets sequence 1.
        event.sequence = ++m.eventsPosted;
        // At the limit the oldest event is dropped, so the log stays a run of consecutive numbers.
        if (m.events.size() >= kEventLogLimit) m.events.pop_front();
        m.events.push_back(event);
    }
    // Notifying after the lock is released means woken waiters do not block on the mutex straight
    // away.
    m.eventsChanged.notify_all();
}

cg::Point PointerLocation() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.pointer;
}

AudioSignal CurrentAudio() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.audio;
}

uint64_t RecordEncodingSession(int32_t width, int32_t height) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    const uint64_t id = m.nextEncodingSession++;
    EncodingSessionRecord record;
    record.width = width;
    record.height = height;
    m.encodingSessions.emplace_back(id, std::move(record));
    // Past the limit the oldest session is dropped, and later properties or drops for it are
    // ignored.
    if (m.encodingSessions.size() > kEncodingSessionLimit) m.encodingSessions.pop_front();
    return id;
}

void RecordEncodingProperty(uint64_t session, EncodingProperty property) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& [id, record] : m.encodingSessions)
        if (id == session) return record.properties.push_back(std::move(property));
}

void RecordEncodingDrop(uint64_t session) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& [id, record] : m.encodingSessions)
        if (id == session) ++record.droppedFrames;
}

}  // namespace internal
}  // namespace desktop
