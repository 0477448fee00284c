#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/Path.h"

namespace Platform {

namespace {

std::string ReadLink(const std::string& link) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            throw std::system_error(errno, std::generic_category(), "readlink " + link);
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The parent as it was when the process began. When the parent exits, the kernel hands the process
// to a reaper (often pid 1), which must not be taken for the process that started us.
const pid_t initialParent = getppid();

}  // namespace

std::string ExecutablePath() {
    static const std::string path = ReadLink("/proc/self/exe");
    return path;
}

std::string ExecutableName() {
    return FileNameWithoutExtension(ExecutablePath());
}

std::string CurrentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            throw std::system_error(errno, std::generic_category(), "getcwd");
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::string SystemDirectory() {
    return "/";
}

std::optional<std::string> ParentProcessName() {
    // The parent's command name from its stat line: "pid (comm) state ppid ...".
    if (getppid() != initialParent) {
        return std::nullopt;  // it has exited
    }
    std::ifstream stat("/proc/" + std::to_string(initialParent) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) {
        return std::nullopt;
    }
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    return FileNameWithoutExtension(line.substr(open + 1, close - open - 1));
}

}  // namespace Platform
