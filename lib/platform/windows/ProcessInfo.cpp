/*
 * Tells where the running program lies, which directories it works with and which process started
 * it. Paths come from Windows as wide text and leave as UTF-8. Failures differ by function: the
 * executable's path and the current directory throw, the system directory comes back empty and the
 * parent's name has no value.
 */
#include "platform/ProcessInfo.h"

#include <windows.h>

#include <tlhelp32.h>

#include <system_error>
#include <vector>

#include "platform/Path.h"
#include "platform/WideText.h"

namespace Platform {

namespace {

std::string ModulePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        // A length equal to the buffer size means the path was cut off, so 260 characters grow to
        // 520 and the call is repeated.
        if (length < buffer.size()) {
            return Windows::ToUtf8(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string ExecutablePath() {
    // Asked for once; if ModulePath throws, the next call tries again.
    static const std::string path = ModulePath();
    return path;
}

std::string ExecutableName() {
    return FileNameWithoutExtension(ExecutablePath());
}

std::string CurrentDirectory() {
    // This size includes the terminator; the length returned below does not.
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(needed, L'\0');
    DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0 || length >= needed) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetCurrentDirectoryW");
    }
    buffer.resize(length);
    return Windows::ToUtf8(buffer);
}

std::string SystemDirectory() {
    wchar_t buffer[MAX_PATH];
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return Windows::ToUtf8(std::wstring(buffer, length));
}

std::optional<std::string> ParentProcessName() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool foundSelf = false;
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        // All entries are kept because the parent may be listed before this process, when its id
        // is not yet known.
        entries.push_back(entry);
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            foundSelf = true;
        }
    }
    CloseHandle(snapshot);
    if (!foundSelf) {
        return std::nullopt;
    }
    for (const auto& candidate : entries) {
        if (candidate.th32ProcessID == parent) {
            return FileNameWithoutExtension(Windows::ToUtf8(candidate.szExeFile));
        }
    }
    return std::nullopt;  // the parent has exited
}

}  // namespace Platform
