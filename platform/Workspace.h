#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"

// Running applications: lookup by process id, activation, the frontmost application.
namespace ns {

// An error of an object service, with a text for people and further details by key.
class PLATFORM_EXPORT Error {
public:
    using UserInfo = std::vector<std::pair<std::string, std::string>>;
    Error(std::string domain, int64_t code, std::string description, UserInfo userInfo = {});
    const std::string& Domain() const { return domain; }
    int64_t Code() const { return code; }
    const std::string& LocalizedDescription() const { return description; }
    // In the order the service gave them; the description is among them.
    const UserInfo& GetUserInfo() const { return userInfo; }
    // "{\n    key = value;\n}", keys sorted, as a dictionary describes itself.
    std::string UserInfoDescription() const;

private:
    std::string domain;
    int64_t code;
    std::string description;
    UserInfo userInfo;
};
using ErrorPtr = std::shared_ptr<const Error>;

using ApplicationActivationOptions = uint32_t;
constexpr ApplicationActivationOptions kApplicationActivateAllWindows = 1u << 0;
constexpr ApplicationActivationOptions kApplicationActivateIgnoringOtherApps = 1u << 1;

class PLATFORM_EXPORT RunningApplication {
public:
    // Null when no running process has that id.
    static std::shared_ptr<RunningApplication> WithProcessIdentifier(int32_t pid);

    int32_t ProcessIdentifier() const { return pid; }
    const std::string& LocalizedName() const { return name; }
    bool IsTerminated() const;
    // Asks for the application to come to the front; it does so after the desktop's
    // activation delay. False when it has terminated.
    bool ActivateWithOptions(ApplicationActivationOptions options);

    RunningApplication(int32_t pid, std::string name);

private:
    int32_t pid;
    std::string name;
};

class PLATFORM_EXPORT Workspace {
public:
    static Workspace& SharedWorkspace();
    // Null when no application is in front.
    std::shared_ptr<RunningApplication> FrontmostApplication() const;
};

}  // namespace ns
