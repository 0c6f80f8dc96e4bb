#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Desktop.h"
#include "tools/qvr-demo/EditorViews.h"

namespace demo {

// The editor's process on the simulated desktop: its main window with the Inspector docked
// on the right, a floating "Scene" and "Console" window, the Inspector's own window while
// it is undocked, and the music it plays. Also the editor's list of its windows and views,
// as the host hands it to the library.
class EditorDesktop {
public:
    static constexpr int kInspector = 4;  // the host's instance id of the docked view

    explicit EditorDesktop(EditorViews& views);
    ~EditorDesktop();
    EditorDesktop(const EditorDesktop&) = delete;
    EditorDesktop& operator=(const EditorDesktop&) = delete;

    int32_t Pid() const { return pid; }
    bool Ready() const { return pid != 0 && scene != 0 && console != 0 && main != 0; }
    std::string HostWindowList() const;

    // The view moves into a window of its own; its id, or 0 for a view that cannot.
    cg::WindowID Undock(int instance);
    // False when the view was not undocked.
    bool Redock(int instance);

    // The view a window of the editor shows at a point on the screen ("Scene", "Console",
    // "Inspector", "Game" for the main window's preview, "Editor" elsewhere in it), or
    // empty when the window is not the editor's; `local` receives the point in that view's
    // coordinates and `size` the view's size ("Editor": the whole window's).
    std::string ViewAt(cg::WindowID window, cg::Point screen, cg::Point& local, cg::Size& size) const;

private:
    static desktop::WindowContent Shows(EditorViews& views, const std::string& viewType);

    EditorViews& views;
    int32_t pid = 0;
    cg::WindowID main = 0, scene = 0, console = 0;
    std::atomic<bool> inspectorDocked{true};
    mutable std::mutex mutex;
    cg::WindowID inspectorWindow = 0;  // under mutex; 0 while docked
};

}  // namespace demo
