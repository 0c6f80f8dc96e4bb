// Plays the editor's side of the web view plug-in: loads it as the editor does, opens
// an editor window whose scene view shows a page, lays the drag gateway over it and
// writes a picture of the window. With --stay it keeps the window open until it is
// closed. A page that cannot load ends it within seconds, with the reason.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "platform/UiControl.h"
#include "platform/WebKit.h"
#include "webview/SollanceHost.h"

namespace {

using namespace std::chrono_literals;

// Exit status when the display cannot be initialized, distinct from 1 for failures and 2 for bad
// arguments.
constexpr int kNoDisplay = 3;
// A page that neither loads nor fails by then is taken as failed.
constexpr auto kLoadLimit = 10s;

// Served by BuiltInPage when no --url is given. Its script lists the files dropped on it and shows
// a clock that changes every second.
constexpr const char* kBuiltInPage = R"(<!doctype html>
<meta charset="utf-8">
<title>Sollance</title>
<style>
  html, body { margin: 0; height: 100%; font: 15px sans-serif; color: #f4f6fb; background: #17324d; }
  main { padding: 24px 28px; }
  h1 { margin: 0 0 6px; font-size: 30px; }
  p { margin: 6px 0 14px; color: #c9d6e6; }
  input { width: 320px; padding: 6px; font-size: 15px; }
  #drop { margin-top: 18px; padding: 18px; border: 2px dashed #7fa7d1; border-radius: 6px; width: 420px; }
</style>
<main>
  <h1>Sollance</h1>
  <p>A web page inside the editor's scene view, shown by the web view plug-in.</p>
  <input id="field" placeholder="Click here, then paste with Super+V">
  <div id="drop">Drop a file here</div>
  <p id="clock"></p>
</main>
<script>
  const drop = document.getElementById('drop');
  document.addEventListener('dragover', e => e.preventDefault());
  document.addEventListener('drop', e => {
    e.preventDefault();
    drop.textContent = 'Dropped: ' + Array.from(e.dataTransfer.files).map(f => f.name + ' (' + f.size + ' bytes)').join(', ');
  });
  const tick = () => document.getElementById('clock').textContent = new Date().toLocaleTimeString();
  tick();
  setInterval(tick, 1000);
</script>)";

// Command-line settings. The plug-in path defaults to SOLLANCE_PATH, and an empty url selects the
// built-in page.
struct Options {
    std::string plugin = SOLLANCE_PATH;
    std::string url;
    std::string screenshot;
    bool stay = false;
};

void Usage() {
    std::printf(
        "usage: sollance-webview-demo [--plugin PATH] [--url URL] [--screenshot PATH] [--stay]\n"
        "  --url URL         the page to show (default: a small page served on 127.0.0.1)\n"
        "  --screenshot PATH where the picture of the window goes\n"
        "  --stay            keep the window open until it is closed\n");
}

// A flag that needs a value but comes last, or any unknown argument, prints the usage and fails,
// which makes main return 2.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--stay") {
            options.stay = true;
        } else if (arg == "--plugin" && hasValue) {
            options.plugin = argv[++i];
        } else if (arg == "--url" && hasValue) {
            options.url = argv[++i];
        } else if (arg == "--screenshot" && hasValue) {
            options.screenshot = argv[++i];
        } else {
            Usage();
            return false;
        }
    }
    return true;
}

// The built-in page on loopback, for as long as the demo runs.
class BuiltInPage {
public:
    // Binds any free loopback port before the listening thread starts, so Url() is valid as soon
    // as construction returns.
    BuiltInPage() {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBuiltInPage, "text/html; charset=utf-8");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~BuiltInPage() {
        server.stop();
        thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

private:
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

// Learns how the page's loading ended, and passes each event on to the delegate that the
// plug-in gave the web view, which keeps its own account of failures.
class LoadWatch final : public wk::NavigationDelegate {
public:
    // Keeps the plug-in's own delegate and forwards every event to it after recording the outcome.
    explicit LoadWatch(ns::Ref<wk::NavigationDelegate> pluginDelegate) : next(std::move(pluginDelegate)) {}

    void WebViewDidFailProvisionalNavigation(wk::WebView* view, wk::Navigation* navigation,
                                             const ns::Error& error) override {
        failure = error.LocalizedDescription();
        if (next) next->WebViewDidFailProvisionalNavigation(view, navigation, error);
    }
    void WebViewDidFailNavigation(wk::WebView* view, wk::Navigation* navigation, const ns::Error& error) override {
        failure = error.LocalizedDescription();
        if (next) next->WebViewDidFailNavigation(view, navigation, error);
    }
    void WebViewDidFinishNavigation(wk::WebView* view, wk::Navigation* navigation) override {
        // A later successful load clears an earlier failure, so `failure` always describes the
        // latest navigation.
        failure.clear();
        if (next) next->WebViewDidFinishNavigation(view, navigation);
    }

    // Lets main restore the plug-in's delegate before the web view is destroyed.
    wk::NavigationDelegate* PluginDelegate() const { return next.get(); }

    std::string failure;  // empty while none

private:
    ns::Ref<wk::NavigationDelegate> next;
};

// The editor's own view objects, whose addresses its views keep in "m_View".
struct EditorObject {
    char name[16];
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) return 2;

    // Plug-ins are loaded before the editor's windows exist.
    SollancePlugin plugin;
    if (const std::string error = plugin.Load(options.plugin); !error.empty()) {
        std::fprintf(stderr, "webview demo: cannot load the plug-in: %s\n", error.c_str());
        return 1;
    }
    if (!ui::Initialize()) {
        std::fprintf(stderr, "webview demo: no display\n");
        return kNoDisplay;
    }
    // The server lives until main returns, so the page stays reachable for as long as the window
    // is shown.
    std::unique_ptr<BuiltInPage> builtIn;
    if (options.url.empty()) {
        builtIn = std::make_unique<BuiltInPage>();
        options.url = builtIn->Url();
    }

    // GUIRenderView derives from GUIView and carries its m_View ivar, while EditorPanel is a plain
    // container.
    ui::HostClassSpec guiView{"GUIView", "NSView", {"m_View"}, false, {}};
    ui::HostClassSpec renderView{"GUIRenderView", "GUIView", {}, true, {}};
    ui::HostClassSpec panel{"EditorPanel", "NSView", {}, false, {}};
    const objc::Class& guiClass = ui::DefineHostViewClass(guiView);
    const objc::Class& renderClass = ui::DefineHostViewClass(renderView);
    const objc::Class& panelClass = ui::DefineHostViewClass(panel);
    EditorObject sceneObject{"scene"}, inspectorObject{"inspector"};

    ns::Ref<ns::Window> window = ui::CreateHostWindow("Zorvan Demo Editor", {{60, 60}, {960, 600}});
    window->MakeKeyAndOrderFront(nullptr);
    auto root = ui::CreateHostView(panelClass, {{0, 0}, {960, 600}});
    window->ContentView()->AddSubview(root.get());
    auto scene = ui::CreateHostView(renderClass, {{12, 12}, {680, 576}});
    // The scene view carries the address of sceneObject, the same object passed to WebView_Create
    // and to the drag gateway.
    ui::SetIvar(scene.get(), "m_View", reinterpret_cast<uintptr_t>(&sceneObject));
    scene->RegisterForDraggedTypes({"PPtrArrayPboardType"});
    scene->SetBackgroundColor(ns::Color{0.22, 0.23, 0.27, 1});
    root->AddSubview(scene.get());
    auto inspector = ui::CreateHostView(guiClass, {{704, 12}, {244, 576}});
    ui::SetIvar(inspector.get(), "m_View", reinterpret_cast<uintptr_t>(&inspectorObject));
    inspector->SetBackgroundColor(ns::Color{0.84, 0.85, 0.87, 1});
    root->AddSubview(inspector.get());

    // The web view gets the scene view's full 680 x 576 area, at its origin.
    void* webView = plugin.WebView_Create(&sceneObject, options.url.c_str(), 0, 0, 680, 576);
    if (webView == nullptr) {
        std::fprintf(stderr, "webview demo: the plug-in made no web view\n");
        return 1;
    }
    void* gateway = plugin.InstallZorvanDragGateway(webView, &sceneObject);
    // A web view handle is the platform's web view: the demo watches its loading.
    auto* page = static_cast<wk::WebView*>(webView);
    // Wraps the delegate the plug-in installed instead of replacing it, so the plug-in still sees
    // every navigation event.
    auto watch = ns::MakeRef<LoadWatch>(page->GetNavigationDelegate());
    page->SetNavigationDelegate(watch.get());
    // The wait ends on a failure as well as on a finished load with valid content. The failure
    // test after RunUntil tells the two apart: a failed load satisfies the predicate, yet `loaded`
    // is false.
    const bool loaded = ui::RunUntil(
                            [&] {
                                return !watch->failure.empty() ||
                                       (page->URL() && !page->IsLoading() && plugin.WebView_HasValidContent(webView));
                            },
                            kLoadLimit) &&
                        watch->failure.empty();
    if (!loaded) {
        const std::string reason =
            !watch->failure.empty() ? watch->failure : "no answer within " + std::to_string(kLoadLimit.count()) + " s";
        std::fprintf(stderr, "webview demo: %s did not load: %s\n", options.url.c_str(), reason.c_str());
    }
    // A loaded page gets 700 ms to paint before the picture is taken, and a failed one gets 100
    // ms.
    ui::RunFor(loaded ? 700ms : 100ms);  // the first paint

    // Fails when the page did not load, and also when a requested picture cannot be taken or
    // saved.
    int status = loaded ? 0 : 1;
    if (!options.screenshot.empty()) {
        const auto shot = ui::CaptureWindow(window.get());
        if (shot && ui::SavePng(*shot, options.screenshot)) {
            std::printf("webview demo: picture of the window: %s\n", options.screenshot.c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "webview demo: no picture of the window\n");
            status = 1;
        }
    }
    while (loaded && options.stay && window->IsVisible()) ui::RunFor(100ms);

    // Undone in reverse order of setup: the gateway first, then the plug-in's delegate, then the
    // web view and finally the window. The last short run lets the close be processed.
    plugin.UninstallZorvanDragGateway(gateway);
    page->SetNavigationDelegate(watch->PluginDelegate());
    plugin.WebView_Destroy(webView);
    window->Close();
    ui::RunFor(50ms);
    return status;
}
