#pragma once

#include <string>
#include <vector>

#include "core/Qivara.h"

// Every export of libQivara by its name without the QVR_ prefix.
#define QVR_FOR_EACH_EXPORT(X)                                                                            \
    X(StartServer) X(StopServer) X(IsRunning) X(GetBoundPort) X(UpdateWindowList) X(SetZorvanPid)         \
    X(GetWindowListJson) X(StartCapture) X(StopCapture) X(GetStreamStatusJson) X(GetPendingUndockRequest) \
    X(CompleteUndock) X(GetPendingRedockRequest) X(CompleteRedock) X(StartOffscreenCapture) X(PushFrame)  \
    X(GetPendingInput) X(GetPendingOffscreenRequest) X(GetPendingCompositeRequest) X(IsOffscreenActive)   \
    X(GetPendingResize) X(GetActiveOffscreenWindowType) X(SendDataChannelMessage)                         \
    X(GetSecondsSinceLastHeartbeat) X(SetLogCallback)

namespace qvrhost {

// The exports, bound by name as the host binds them; the signatures are those the host
// declares for them.
struct QivaraApi {
#define QVR_API_MEMBER(name) decltype(&QVR_##name) name = nullptr;
    QVR_FOR_EACH_EXPORT(QVR_API_MEMBER)
#undef QVR_API_MEMBER
};

// libQivara loaded the way the host loads it: dlopen, then dlsym of every export by its
// plain name. The library stays loaded for the life of the process, as in the host.
class QivaraLibrary {
public:
    // The libQivara of this build.
    static const char* BuildPath();

    explicit QivaraLibrary(const std::string& path = BuildPath());
    QivaraLibrary(const QivaraLibrary&) = delete;
    QivaraLibrary& operator=(const QivaraLibrary&) = delete;

    // Loaded and every export found.
    bool Complete() const { return error.empty() && missing.empty(); }
    const std::string& Error() const { return error; }          // dlopen's complaint
    const std::vector<std::string>& Missing() const { return missing; }  // exports not found

    QivaraApi api;

private:
    std::string error;
    std::vector<std::string> missing;
};

}  // namespace qvrhost
