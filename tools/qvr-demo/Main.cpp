// qvr-demo: plays the editor's side of libQivara so that a browser can watch and drive
// its windows. It loads the library as the editor does (dlopen, the exports by name),
// opens the editor's windows on the simulated desktop, starts the server, answers the
// library's requests on a host thread and serves the viewer page on loopback. The library's
// lines go to a log file, the terminal ends with the page's address. SIGINT or SIGTERM (or
// the end of --time-limit) stop it: the library's stop sequence runs while the host thread
// still answers, then every thread of the demo is joined.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/host/QivaraLibrary.h"
#include "tools/qvr-demo/DemoLog.h"
#include "tools/qvr-demo/EditorDesktop.h"
#include "tools/qvr-demo/EditorViews.h"
#include "tools/qvr-demo/HostLoop.h"
#include "tools/qvr-demo/ViewerServer.h"

namespace {

struct Options {
    int port = 0;       // the library's server; 0: any free port
    int pagePort = 0;   // the viewer page; 0: any free port
    std::string codec;  // "h264" or "vp8"; empty: the library's choice
    double timeLimit = 0;
    std::string viewer = QVR_VIEWER_DIR;
    std::string library = qvrhost::QivaraLibrary::BuildPath();
    std::string log = QVR_DEMO_LOG;
    bool verbose = false;
};

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: qvr-demo [--port N] [--page-port N] [--codec h264|vp8] [--time-limit SECONDS]\n"
                 "                [--log FILE] [--verbose] [--viewer DIR] [--library PATH]\n"
                 "  --port N              port of libQivara's server on 127.0.0.1 (default: any free port)\n"
                 "  --page-port N         port of the viewer page on 127.0.0.1 (default: any free port)\n"
                 "  --codec h264|vp8      the preferred video codec (default: the library's, H.264)\n"
                 "  --time-limit SECONDS  stop by itself after this long (default: run until SIGINT/SIGTERM)\n"
                 "  --log FILE            where the library's lines go (default: %s)\n"
                 "  --verbose             show the library's lines on the terminal too\n"
                 "  --viewer DIR          the viewer page's folder (default: the one of this source tree)\n"
                 "  --library PATH        the libQivara to load (default: the one of this build)\n",
                 QVR_DEMO_LOG);
}

bool ParsePort(const char* text, int& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

// 0: go on; otherwise the exit status.
int Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return -1;
        } else if (arg == "--verbose") {
            o.verbose = true;
            continue;
        } else if (value == nullptr) {
            ok = false;
        } else if (arg == "--port") {
            ok = ParsePort(value, o.port);
        } else if (arg == "--page-port") {
            ok = ParsePort(value, o.pagePort);
        } else if (arg == "--codec") {
            o.codec = value;
            ok = o.codec == "h264" || o.codec == "vp8";
        } else if (arg == "--time-limit") {
            char* end = nullptr;
            o.timeLimit = std::strtod(value, &end);
            ok = end != value && *end == '\0' && o.timeLimit > 0;
        } else if (arg == "--viewer") {
            o.viewer = value;
        } else if (arg == "--library") {
            o.library = value;
        } else if (arg == "--log") {
            o.log = value;
            ok = !o.log.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "qvr-demo: bad option: %s%s%s\n", arg.c_str(), value ? " " : "", value ? value : "");
            Usage(stderr);
            return 2;
        }
        ++i;
    }
    return 0;
}

void PrintLibraryLine(int, const char* text) {
    demo::LibraryLine(text);
}

// The codec is a setting of the library's server: asked for as a page would, over loopback.
bool PreferCodec(int port, const std::string& codec) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    const auto reply = client.Post("/codec", "{\"codec\":\"" + codec + "\"}", "application/json");
    if (!reply || reply->status != 200) return false;
    demo::Note("codec: %s", reply->body.c_str());
    return reply->body.find("\"active\":\"" + codec + "\"") != std::string::npos;
}

// Waits for SIGINT or SIGTERM, or until the time limit; returns the signal's name.
const char* AwaitEnd(const sigset_t& signals, double timeLimit) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeLimit);
    limit.tv_nsec = static_cast<long>((timeLimit - static_cast<double>(limit.tv_sec)) * 1e9);
    for (;;) {
        const int signal = timeLimit > 0 ? sigtimedwait(&signals, nullptr, &limit) : sigwaitinfo(&signals, nullptr);
        if (signal == SIGINT) return "SIGINT";
        if (signal == SIGTERM) return "SIGTERM";
        if (signal < 0 && errno == EAGAIN) return "the time limit";
        // EINTR: a signal outside the set; wait on. (Time spent so far is not refunded.)
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = Parse(argc, argv, options)) return status < 0 ? 0 : status;

    // Every thread started from here on inherits the mask, so the signals reach only the
    // wait below and the stop runs on this thread, never inside a signal handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Before the library is loaded: its first lines belong in the log too.
    demo::DemoLog log;
    if (std::string error; !log.Open(options.log, options.verbose, error)) {
        std::fprintf(stderr, "qvr-demo: cannot write the log %s: %s (--log names another file)\n", options.log.c_str(),
                     error.c_str());
        return 1;
    }

    // Never unloaded, as in the editor.
    static const qvrhost::QivaraLibrary* const library = new qvrhost::QivaraLibrary(options.library);
    if (!library->Complete()) {
        demo::Complain("cannot load %s: %s%s", options.library.c_str(), library->Error().c_str(),
                       library->Missing().empty() ? "" : " (exports missing)");
        return 1;
    }
    const qvrhost::QivaraApi& qvr = library->api;
    qvr.SetLogCallback(PrintLibraryLine);

    demo::EditorViews views;
    demo::EditorDesktop editor(views);
    if (!editor.Ready()) {
        demo::Complain("the editor's windows could not be opened");
        return 1;
    }
    qvr.SetZorvanPid(editor.Pid());
    qvr.UpdateWindowList(editor.HostWindowList().c_str());

    const int port = qvr.StartServer(options.port);
    if (port <= 0) {
        demo::Complain("libQivara's server did not start on port %d (its lines are in %s)", options.port,
                       options.log.c_str());
        return 1;
    }
    demo::HostLoop host(qvr, views, editor);
    host.Start();
    int status = 0;
    if (!options.codec.empty() && !PreferCodec(port, options.codec)) {
        demo::Complain("codec %s is not available", options.codec.c_str());
        status = 1;
    }
    demo::ViewerServer page;
    const int pagePort = status == 0 ? page.Start(options.viewer, options.pagePort, port) : 0;
    if (status == 0 && pagePort == 0) {
        demo::Complain("cannot serve %s on port %d", options.viewer.c_str(), options.pagePort);
        status = 1;
    }
    if (status == 0) {
        views.Print("[host] libQivara listens on 127.0.0.1:" + std::to_string(port));
        demo::Say("libQivara listens on 127.0.0.1:%d; its log: %s%s", port, options.log.c_str(),
                  options.verbose ? "" : " (--verbose shows it here too)");
        demo::Say("Ctrl+C stops the demo. Open the viewer page in a browser on this machine:");
        demo::Say("viewer page: http://127.0.0.1:%d/", pagePort);
        demo::Say("stopping on %s", AwaitEnd(signals, options.timeLimit));
    }

    // The host thread keeps answering while the library stops: a streamed docked view
    // is redocked through it.
    qvr.StopServer();
    host.Stop();
    page.Stop();
    demo::Say("stopped");
    return status;
}
