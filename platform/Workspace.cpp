/*
 * Answers running-application questions by asking the desktop model each time. A
 * RunningApplication carries only the pid and name read when it was made, and IsTerminated and
 * activation look the pid up again.
 */
#include "platform/Workspace.h"

#include "platform/Desktop.h"
#include "platform/internal/DesktopModel.h"

namespace ns {

Error::Error(std::string newDomain, int64_t newCode, std::string newDescription, UserInfo newUserInfo)
    : domain(std::move(newDomain)), code(newCode), description(std::move(newDescription)), userInfo(std::move(newUserInfo)) {}

RunningApplication::RunningApplication(int32_t newPid, std::string newName) : pid(newPid), name(std::move(newName)) {}

// Each call makes a new object, so two lookups of one pid give distinct objects.
std::shared_ptr<RunningApplication> RunningApplication::WithProcessIdentifier(int32_t pid) {
    auto process = desktop::internal::FindProcess(pid);
    if (!process) return nullptr;
    return std::make_shared<RunningApplication>(process->pid, process->name);
}

bool RunningApplication::IsTerminated() const {
    return !desktop::internal::FindProcess(pid);
}

// The options are not passed on; only the pid decides the request.
bool RunningApplication::ActivateWithOptions(ApplicationActivationOptions /*options*/) {
    return desktop::internal::RequestActivation(pid);
}

Workspace& Workspace::SharedWorkspace() {
    // Never destroyed: it is asked for on any thread, also while the process exits.
    static Workspace* const workspace = new Workspace;
    return *workspace;
}

std::shared_ptr<RunningApplication> Workspace::FrontmostApplication() const {
    const int32_t pid = desktop::FrontmostProcess();
    // Zero means nothing is in front. Otherwise the process may have gone since, and the lookup
    // then gives null.
    return pid == 0 ? nullptr : RunningApplication::WithProcessIdentifier(pid);
}

}  // namespace ns
