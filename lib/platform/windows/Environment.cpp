/*
 * Reads the process environment through the wide Windows calls and returns it as UTF-8, either
 * whole or one variable at a time.
 */
#include "platform/Environment.h"

#include <windows.h>

#include "platform/WideText.h"

namespace Platform {

std::vector<std::string> EnvironmentVariables() {
    std::vector<std::string> variables;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return variables;
    }
    // The block is a run of null-terminated strings that ends with an empty one.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (entry[0] != L'=') {  // skip the hidden per-drive current directories
            variables.push_back(Windows::ToUtf8(entry));
        }
    }
    FreeEnvironmentStringsW(block);
    return variables;
}

std::optional<std::string> ReadEnvironmentVariable(const std::string& name) {
    std::wstring wide = Windows::ToWide(name);
    // The size counts the terminator, so a variable set to nothing gives 1, not 0.
    DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
    value.resize(length);
    return Windows::ToUtf8(value);
}

}  // namespace Platform
