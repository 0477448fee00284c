#pragma once

#include <optional>
#include <string>

namespace Hosting {

// Whether this process runs as a service: its parent is the platform's service manager
// ("services" on Windows, "systemd" on Linux), compared without regard to case. Worked out once,
// at the first question, and kept; no when the parent cannot be read.
bool IsRunningAsService();

// The rule itself, for a given parent name.
bool IsServiceManagerName(const std::optional<std::string>& parentName);

}  // namespace Hosting
