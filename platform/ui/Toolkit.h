#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/UiControl.h"
#include "platform/Window.h"

// What the framework's services share about the toolkit behind them.
namespace ui::internal {

// Sets GTK up once, on the first calling thread; false without a display.
bool EnsureToolkit();
// Throws ns::Exception when the toolkit cannot be set up.
void RequireToolkit();
bool OnMainThread();

// The framework window of a toolkit window, or null.
ns::Window* WindowForGdkWindow(GdkWindow* window);
void RegisterWindow(GtkWidget* toplevel, ns::Window* window);
void UnregisterWindow(GtkWidget* toplevel);

// Layout of the web views of one window: a container of the toolkit that places each
// view's widget at its frame in the window.
GtkWidget* CreateViewContainer(ns::Window* window);
void ContainerDetachWindow(GtkWidget* container);
void ContainerAdd(GtkWidget* container, GtkWidget* child);
void ContainerRemove(GtkWidget* container, GtkWidget* child);
void ContainerRelayout(GtkWidget* container);
// Tells the container which view a widget shows.
void SetWidgetView(GtkWidget* widget, ns::View* view);

// Events: the handler that sees every event of the process before the toolkit does.
void InstallEventHandler();
// How many events of each kind were dispatched, for callers that wait on one.
uint64_t DispatchedKeyPresses();
uint64_t DispatchedButtonPresses();
// Hands an event to the toolkit's own dispatch (to the widget it was meant for).
void ForwardToToolkit(ns::Event* event);

// The framework's flags for a toolkit key or button event.
ns::EventModifierFlags ModifierFlagsForState(guint state, guint keyval, bool isPress);

// Run loop modes: the loop's current mode while a drag or modal panel runs.
void PushRunLoopMode(const std::string& mode);
void PopRunLoopMode();

// The platform's failure switches.
const ui::Faults& CurrentFaultsRef();

// Records what an open panel was asked and answered; consumes a queued answer.
struct PanelAnswer {
    bool pending = false;
    bool ok = false;
    std::vector<std::string> paths;
};
PanelAnswer TakePanelAnswer();
void RecordPanel(bool files, bool directories, bool resolves, bool multiple, bool ok,
                 const std::vector<std::string>& paths);

}  // namespace ui::internal
