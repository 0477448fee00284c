/*
 * Builds the path of an application's secrets file from strings alone, after checking that the
 * application's name can serve as a single folder name.
 */
#include "settings/UserSecrets.h"

#include "platform/Path.h"

namespace Settings {

namespace {

constexpr const char* SecretsFileName = "secrets.json";

bool UsableFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        // The cast keeps the bytes of non-ASCII letters, negative where char is signed, from
        // counting as control characters.
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> UserSecretsPath(const std::string& userSettingsDirectory,
                                           std::string_view applicationName) {
    // An empty settings directory gives no value too, before anything is joined.
    if (userSettingsDirectory.empty() || !UsableFolderName(applicationName)) {
        return std::nullopt;
    }
    return Platform::JoinPath(
        Platform::JoinPath(userSettingsDirectory, std::string(applicationName)), SecretsFileName);
}

}  // namespace Settings
