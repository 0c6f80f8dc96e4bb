// A host that calls every export once libQivara has released its core at exit, as a host's
// exit handlers and late threads may. It loads the library, gives the core something to
// tell (a server, a window list, an offscreen stream) and prints a few answers as
// "live NAME ANSWER"; then it returns from main, and its own exit handler prints what each
// of the 25 exports answers as "released NAME ANSWER".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/core/ExportCalls.h"
#include "tools/host/QivaraLibrary.h"

namespace {

const qvrhost::QivaraApi* gApi = nullptr;

void Print(const char* phase, const exportcalls::Call& call) {
    std::printf("%s %s %s\n", phase, call.name, call.call(*gApi).c_str());
    std::fflush(stdout);
}

void CallEveryExport() {
    for (const exportcalls::Call& call : exportcalls::All()) Print("released", call);
    std::printf("end\n");
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Never unloaded, as in the host.
    static const qvrhost::QivaraLibrary* const library = new qvrhost::QivaraLibrary();
    if (!library->Complete()) {
        std::fprintf(stderr, "released host: libQivara incomplete: %s\n", library->Error().c_str());
        return 2;
    }
    gApi = &library->api;
    // Exit handlers and the destructors of statics run in reverse order of registration:
    // registered before the first export builds the core, this one runs after the core's
    // release, and before the table of calls is destroyed, which is built first.
    exportcalls::All();
    std::atexit(&CallEveryExport);

    if (gApi->StartServer(0) <= 0) return 3;
    const std::string live[] = {"QVR_UpdateWindowList",    "QVR_StartOffscreenCapture", "QVR_PushFrame",
                                "QVR_IsRunning",           "QVR_GetBoundPort",          "QVR_GetWindowListJson",
                                "QVR_GetStreamStatusJson", "QVR_IsOffscreenActive",     "QVR_SetLogCallback"};
    for (const std::string& name : live)
        for (const exportcalls::Call& call : exportcalls::All())
            if (name == call.name) Print("live", call);
    return 0;
}
