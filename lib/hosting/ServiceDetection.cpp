#include "hosting/ServiceDetection.h"

#include "platform/ProcessInfo.h"
#include "platform/ServiceManager.h"

namespace Hosting {

bool IsServiceManagerName(const std::optional<std::string>& parentName) {
    if (!parentName) {
        return false;
    }
    std::string_view expected = Platform::ServiceManagerProcessName();
    if (parentName->size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = (*parentName)[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != expected[i]) {
            return false;
        }
    }
    return true;
}

bool IsRunningAsService() {
    static const bool answer = IsServiceManagerName(Platform::ParentProcessName());
    return answer;
}

}  // namespace Hosting
