#include "platform/UserSettingsDirectory.h"

#include <shlobj.h>
#include <windows.h>

#include "platform/Environment.h"
#include "platform/WideText.h"

namespace Platform {

namespace {

// The shell is loaded only here, on demand: a console program that loads it (and with it user32
// and gdi32) is no longer sent the system's shut-down and log-off events.
std::optional<std::string> RoamingApplicationDataFolder() {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) {
        return std::nullopt;
    }
    using GetFolderPath = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
    auto getFolderPath = reinterpret_cast<GetFolderPath>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathW")));
    std::optional<std::string> folder;
    wchar_t path[MAX_PATH] = {};
    if (getFolderPath != nullptr &&
        getFolderPath(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK &&
        path[0] != L'\0') {
        folder = Windows::ToUtf8(path);
    }
    FreeLibrary(shell);
    return folder;
}

}  // namespace

std::optional<std::string> UserSettingsDirectory() {
    if (auto configured = ReadEnvironmentVariable("APPDATA"); configured && !configured->empty()) {
        return configured;
    }
    return RoamingApplicationDataFolder();
}

}  // namespace Platform
