/*
 * Decides whether the process runs as a service by comparing its parent's name with the service
 * manager's.
 */
#include "hosting/ServiceDetection.h"

#include "platform/ProcessInfo.h"
#include "platform/ServiceManager.h"
#include "text/Ascii.h"

namespace Hosting {

bool IsServiceManagerName(const std::optional<std::string>& parentName) {
    if (!parentName) {
        return false;
    }
    return Text::EqualsIgnoreAsciiCase(*parentName, Platform::ServiceManagerProcessName());
}

bool IsRunningAsService() {
    // The static's initialization runs once even when several threads ask first together.
    static const bool answer = IsServiceManagerName(Platform::ParentProcessName());
    return answer;
}

}  // namespace Hosting
