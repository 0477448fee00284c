#include "platform/UserSettingsDirectory.h"

#include <shlobj.h>
#include <windows.h>

#include "platform/Environment.h"
#include "platform/windows/WideText.h"

namespace Platform {

std::optional<std::string> UserSettingsDirectory() {
    if (auto configured = ReadEnvironmentVariable("APPDATA"); configured && !configured->empty()) {
        return configured;
    }
    wchar_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK ||
        path[0] == L'\0') {
        return std::nullopt;
    }
    return Windows::ToUtf8(path);
}

}  // namespace Platform
