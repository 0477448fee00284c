/*
 * Copies the process's environment into strings that the caller owns, whole or by name.
 */
#include "platform/Environment.h"

#include <cstdlib>

extern char** environ;

namespace Platform {

std::vector<std::string> EnvironmentVariables() {
    std::vector<std::string> variables;
    // environ itself can be null, as after clearenv; otherwise a null entry ends it.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
    }
    return variables;
}

std::optional<std::string> ReadEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace Platform
