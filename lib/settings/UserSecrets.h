#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Settings {

// The user's store of secret settings for an application, kept out of the application's folder
// (and so out of copies and version control of it): "secrets.json" in a folder named after the
// application in the user's settings folder (Platform::UserSettingsDirectory). No value when
// the name cannot be a folder's name (empty, "." or "..", or holding / \ : * ? " < > | or a
// control character).
std::optional<std::string> UserSecretsPath(const std::string& userSettingsDirectory,
                                           std::string_view applicationName);

}  // namespace Settings
