#pragma once

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/ui/UiTestSupport.h"
#include "webview/SollanceHost.h"

namespace sollancetest {

using namespace uitest;

// The plug-in's lines on standard error (its stand-in for the system log) while the
// capture lives; everything captured is written on to the real standard error at the
// end, so that a failing test shows it.
class LogCapture {
public:
    LogCapture() {
        std::fflush(stderr);
        file_ = memfd_create("sollance-log", 0);
        saved_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~LogCapture() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        const std::string all = Read(0);
        if (!all.empty()) (void)!write(STDERR_FILENO, all.data(), all.size());
        close(saved_);
        close(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The plug-in's lines since the last Clear (the toolkit writes there too).
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string text = Read(mark_);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            if (line.rfind("Sollance: ", 0) == 0 || line.rfind("ZorvanDragGateway: ", 0) == 0) lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }
    bool Has(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool HasStartingWith(const std::string& prefix) const {
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    void Clear() { mark_ = Read(0).size(); }

private:
    std::string Read(size_t from) const {
        std::string text;
        char buffer[4096];
        off_t at = off_t(from);
        ssize_t n = 0;
        while ((n = pread(file_, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, size_t(n));
            at += n;
        }
        return text;
    }
    int file_ = -1;
    int saved_ = -1;
    size_t mark_ = 0;
};

// A loopback port that takes connections and never answers: a page asked of it stays
// loading until the socket closes.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback URL that nothing listens on: loading it fails.
inline std::string RefusedUrl() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/refused";
}

// Addresses of the host's own view objects: the plug-in compares them, never reads them.
inline void* GuiObject(int index) {
    static int objects[16];
    return &objects[index];
}

// The host's view classes, defined once per process: "GUIView" keeps the address of
// the host's view object in "m_View"; "GUIRenderView" is one that takes the host's own
// drags; "EditorPanel" is a plain container.
struct HostClasses {
    const objc::Class& guiView;
    const objc::Class& renderView;
    const objc::Class& panel;
};
inline const HostClasses& Classes() {
    static const HostClasses classes{ui::DefineHostViewClass(HostClass("GUIView", {"m_View"})),
                                     ui::DefineHostViewClass(HostClass("GUIRenderView", {}, true, "GUIView")),
                                     ui::DefineHostViewClass(HostClass("EditorPanel"))};
    return classes;
}

inline ns::Ref<ui::HostView> AddHostView(ns::View* parent, const objc::Class& cls, cg::Rect frame,
                                         void* guiObject = nullptr) {
    ns::Ref<ui::HostView> view = ui::CreateHostView(cls, frame);
    if (guiObject != nullptr) ui::SetIvar(view.get(), "m_View", reinterpret_cast<uintptr_t>(guiObject));
    if (parent != nullptr) parent->AddSubview(view.get());
    return view;
}

// A small editor: a main window with a panel holding the scene's render view (where
// pages are shown and the editor's own objects are dropped) and an inspector view.
struct FakeEditor {
    ns::Ref<ns::Window> window;
    ns::Ref<ui::HostView> panel;
    ns::Ref<ui::HostView> sceneView;
    ns::Ref<ui::HostView> inspectorView;
    void* sceneObject = GuiObject(0);
    void* inspectorObject = GuiObject(1);
};

inline FakeEditor OpenEditor(const std::string& title = "Zorvan Editor", cg::Rect frame = {{40, 40}, {800, 500}}) {
    FakeEditor editor;
    editor.window = ui::CreateHostWindow(title, frame);
    editor.window->MakeKeyAndOrderFront(nullptr);
    editor.panel = AddHostView(editor.window->ContentView(), Classes().panel, {{0, 0}, {800, 500}});
    editor.sceneView = AddHostView(editor.panel.get(), Classes().renderView, {{10, 10}, {560, 440}}, editor.sceneObject);
    editor.sceneView->RegisterForDraggedTypes({"PPtrArrayPboardType"});
    editor.sceneView->SetBackgroundColor(ns::Color{0.25, 0.25, 0.3, 1});
    editor.inspectorView =
        AddHostView(editor.panel.get(), Classes().guiView, {{580, 10}, {210, 440}}, editor.inspectorObject);
    editor.inspectorView->SetBackgroundColor(ns::Color{0.85, 0.85, 0.85, 1});
    return editor;
}

// A web view handle is the platform's web view.
inline wk::WebView* WebViewOf(void* handle) {
    return static_cast<wk::WebView*>(handle);
}

inline bool BoolForKey(ns::Object* object, const std::string& key) {
    auto* number = dynamic_cast<ns::Number*>(object->ValueForKey(key));
    return number != nullptr && number->BoolValue();
}

// Waits until the page at the URL has loaded in the web view.
inline bool WaitForPage(void* handle, const std::string& url, std::chrono::milliseconds timeout = 20s) {
    wk::WebView* view = WebViewOf(handle);
    return WaitForScript(view, "location.href + ' ' + document.readyState", url + " complete", timeout) &&
           ui::RunUntil([&] { return !view->IsLoading(); }, timeout);
}

// Every test starts with the plug-in loaded and ends with each web view it made
// destroyed and each gateway uninstalled, as a host would.
class SollanceTest : public UiTest {
protected:
    void SetUp() override {
        // Loaded before the toolkit starts, as the editor loads its plug-ins early. (A
        // library loaded after the graphics driver makes LeakSanitizer report the
        // driver's data as leaked.)
        static const std::string error = plugin.Load(SOLLANCE_PATH);
        ASSERT_EQ(error, "");
        UiTest::SetUp();
    }
    void TearDown() override {
        for (void* gateway : gateways) plugin.UninstallZorvanDragGateway(gateway);
        for (void* handle : handles) plugin.WebView_Destroy(handle);
        ui::RunFor(20ms);
        UiTest::TearDown();
    }
    // Kept for the end of the test (destroying twice is harmless).
    void* Track(void* handle) {
        if (handle != nullptr) handles.push_back(handle);
        return handle;
    }
    void* TrackGateway(void* gateway) {
        if (gateway != nullptr) gateways.push_back(gateway);
        return gateway;
    }
    void Uninstall(void* gateway) {
        gateways.erase(std::remove(gateways.begin(), gateways.end(), gateway), gateways.end());
        plugin.UninstallZorvanDragGateway(gateway);
    }
    void* CreateIn(const FakeEditor& editor, const std::string& url, cg::Rect frame = {{0, 0}, {400, 300}}) {
        return Track(plugin.WebView_Create(editor.sceneObject, url.c_str(), float(frame.origin.x),
                                           float(frame.origin.y), float(frame.size.width), float(frame.size.height)));
    }

    static inline SollancePlugin plugin;
    PageServer pages;
    std::vector<void*> handles;
    std::vector<void*> gateways;
};

}  // namespace sollancetest
