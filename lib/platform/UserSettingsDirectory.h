#pragma once

#include <optional>
#include <string>

namespace Platform {

// The folder where the user's applications keep their own settings: on Linux $XDG_CONFIG_HOME
// when it holds an absolute path, otherwise ".config" in the home directory ($HOME, or the
// account's home); on Windows %APPDATA%, otherwise the user's roaming application-data folder.
// No value when the user has none.
std::optional<std::string> UserSettingsDirectory();

}  // namespace Platform
