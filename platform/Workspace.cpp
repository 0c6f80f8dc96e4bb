#include "platform/Workspace.h"

#include "platform/Desktop.h"
#include "platform/internal/DesktopModel.h"

namespace ns {

Error::Error(std::string domain, int64_t code, std::string description, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)), userInfo_(std::move(userInfo)) {}

RunningApplication::RunningApplication(int32_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}

std::shared_ptr<RunningApplication> RunningApplication::WithProcessIdentifier(int32_t pid) {
    auto process = desktop::internal::FindProcess(pid);
    if (!process) return nullptr;
    return std::make_shared<RunningApplication>(process->pid, process->name);
}

bool RunningApplication::IsTerminated() const {
    return !desktop::internal::FindProcess(pid_);
}

bool RunningApplication::ActivateWithOptions(ApplicationActivationOptions /*options*/) {
    return desktop::internal::RequestActivation(pid_);
}

Workspace& Workspace::SharedWorkspace() {
    // Never destroyed: it is asked for on any thread, also while the process exits.
    static Workspace* const workspace = new Workspace;
    return *workspace;
}

std::shared_ptr<RunningApplication> Workspace::FrontmostApplication() const {
    const int32_t pid = desktop::FrontmostProcess();
    return pid == 0 ? nullptr : RunningApplication::WithProcessIdentifier(pid);
}

}  // namespace ns
