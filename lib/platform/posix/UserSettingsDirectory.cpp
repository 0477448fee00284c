#include "platform/UserSettingsDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/Environment.h"

namespace Platform {

namespace {

std::optional<std::string> HomeDirectory() {
    if (auto home = ReadEnvironmentVariable("HOME"); home && !home->empty()) {
        return home;
    }
    // A service started without HOME still has an account.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> UserSettingsDirectory() {
    // A relative value is to be ignored, as the base-directory convention says.
    if (auto configured = ReadEnvironmentVariable("XDG_CONFIG_HOME");
        configured && !configured->empty() && (*configured)[0] == '/') {
        return configured;
    }
    auto home = HomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home + (home->back() == '/' ? "" : "/") + ".config";
}

}  // namespace Platform
