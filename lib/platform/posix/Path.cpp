/*
 * Judges paths by their text alone, without asking the file system: "/a" and "/a/" count as
 * different.
 */
#include "platform/Path.h"

namespace Platform {

char PathSeparator() {
    return '/';
}

bool IsPathSeparator(char c) {
    return c == '/';
}

bool IsRootedPath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool SamePath(const std::string& a, const std::string& b) {
    return a == b;
}

}  // namespace Platform
