/*
 * Answers questions about Windows path syntax from the text alone, without touching the disk.
 */
#include "platform/Path.h"

#include <windows.h>

#include "platform/WideText.h"

namespace Platform {

char PathSeparator() {
    return '\\';
}

bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsRootedPath(const std::string& path) {
    if (!path.empty() && IsPathSeparator(path[0])) {
        return true;
    }
    return path.size() >= 2 && path[1] == ':';  // a drive letter
}

// Ignores case but resolves nothing: "C:\A" equals "c:\a", while "C:/a" differs from "C:\a".
bool SamePath(const std::string& a, const std::string& b) {
    std::wstring wa = Windows::ToWide(a);
    std::wstring wb = Windows::ToWide(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace Platform
