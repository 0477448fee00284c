#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The process's environment as "NAME=value" strings (UTF-8).
std::vector<std::string> EnvironmentVariables();

std::optional<std::string> ReadEnvironmentVariable(const std::string& name);

}  // namespace Platform
