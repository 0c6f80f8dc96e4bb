/*
 * Holds the toolkit's process-wide state: one-time GTK setup and the thread that did it, the map
 * from toplevel widgets to framework windows, the fault switches, and a queued answer plus the
 * last record for open panels. The public ui functions read or set this state, or spin the default
 * main context until a condition holds or the time runs out.
 */
#include "platform/ui/Toolkit.h"

#include <map>
#include <mutex>
#include <thread>

#include "platform/UiControl.h"

namespace ui::internal {

namespace {

std::once_flag g_initOnce;
bool g_initialized = false;
std::thread::id g_mainThread;

std::map<GtkWidget*, ns::Window*>& Windows() {  // main thread
    static std::map<GtkWidget*, ns::Window*> windows;
    return windows;
}

Faults g_faults;            // main thread
PanelAnswer g_panelAnswer;  // main thread
std::optional<OpenPanelRecord> g_lastPanel;

}  // namespace

bool EnsureToolkit() {
    // The first caller's thread becomes the main thread even if setup fails. Later calls return
    // the same result without retrying.
    std::call_once(g_initOnce, [] {
        g_mainThread = std::this_thread::get_id();
        // The web engine's processes find the display through the environment too.
        g_initialized = gtk_init_check(nullptr, nullptr);
        if (g_initialized) InstallEventHandler();
    });
    return g_initialized;
}

void RequireToolkit() {
    if (!EnsureToolkit())
        throw ns::Exception("NSInternalInconsistencyException", "the toolkit could not open a display");
    if (!OnMainThread())
        throw ns::Exception("NSInternalInconsistencyException", "the application framework is used off the main thread");
}

bool OnMainThread() {
    // False before setup and after a failed setup, so every thread then counts as off the main
    // thread.
    return g_initialized && std::this_thread::get_id() == g_mainThread;
}

// Climbs to the effective toplevel GDK window, whose user data is its GtkWidget, and looks that
// widget up among the registered windows.
ns::Window* WindowForGdkWindow(GdkWindow* window) {
    if (window == nullptr) return nullptr;
    GdkWindow* toplevel = gdk_window_get_effective_toplevel(window);
    gpointer widget = nullptr;
    gdk_window_get_user_data(toplevel, &widget);
    auto it = Windows().find(static_cast<GtkWidget*>(widget));
    return it == Windows().end() ? nullptr : it->second;
}

void RegisterWindow(GtkWidget* toplevel, ns::Window* window) {
    Windows()[toplevel] = window;
}

void UnregisterWindow(GtkWidget* toplevel) {
    Windows().erase(toplevel);
}

const Faults& CurrentFaultsRef() {
    return g_faults;
}

PanelAnswer TakePanelAnswer() {
    // Hands out the queued answer once and resets it, so the next panel sees pending as false.
    return std::exchange(g_panelAnswer, PanelAnswer{});
}

void RecordPanel(bool files, bool directories, bool resolves, bool multiple, bool ok,
                 const std::vector<std::string>& paths) {
    g_lastPanel = OpenPanelRecord{files, directories, resolves, multiple, ok, paths};
}

}  // namespace ui::internal

namespace ui {

bool Initialize() {
    return internal::EnsureToolkit() && internal::OnMainThread();
}

void RunFor(std::chrono::milliseconds duration) {
    RunUntil([] { return false; }, duration);
}

// Tests the condition before the first iteration and after each one. The timeout source both wakes
// a blocking iteration and sets expired, and the monotonic deadline is a second stop. The return
// value is the last result of the condition.
bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    internal::RequireToolkit();
    GMainContext* context = g_main_context_default();
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout.count()) * 1000;
    bool expired = false;
    // A negative timeout is clamped to 0 ms.
    GSource* stop = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(timeout.count(), 0)));
    g_source_set_callback(
        stop,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(stop, context);
    bool met = condition();
    while (!met && !expired && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(context, TRUE);
        met = condition();
    }
    // Removed whether or not it fired, so no source is left pointing at the local flag.
    g_source_destroy(stop);
    g_source_unref(stop);
    return met;
}

void SetFaults(const Faults& faults) {
    internal::g_faults = faults;
}

Faults CurrentFaults() {
    return internal::g_faults;
}

void SetExaminationRaises(ns::View* view, bool raises) {
    if (view) view->SetExaminationRaises(raises);
}

void AnswerNextOpenPanel(bool ok, std::vector<std::string> paths) {
    internal::g_panelAnswer = internal::PanelAnswer{true, ok, std::move(paths)};
}

std::optional<OpenPanelRecord> LastOpenPanel() {
    return internal::g_lastPanel;
}

}  // namespace ui
