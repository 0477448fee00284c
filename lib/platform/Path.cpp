// The parts of the path rules that are the same on every platform, given its separators.

#include "platform/Path.h"

#include <algorithm>

#include "platform/ProcessInfo.h"

namespace Platform {

namespace {

// Where the last part of the path begins.
std::size_t LastPartStart(const std::string& path) {
    auto separator = std::find_if(path.rbegin(), path.rend(), IsPathSeparator);
    return static_cast<std::size_t>(path.rend() - separator);
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || IsPathSeparator(directory.back())) {
        return directory + name;
    }
    return directory + PathSeparator() + name;
}

std::string FileNameWithoutExtension(const std::string& path) {
    std::string name = path.substr(LastPartStart(path));
    auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot);
    }
    return name;
}

std::string ExecutableDirectory() {
    static const std::string directory = [] {
        std::string path = ExecutablePath();
        std::size_t start = LastPartStart(path);
        return start == 0 ? std::string(1, PathSeparator()) : path.substr(0, start);
    }();
    return directory;
}

}  // namespace Platform
