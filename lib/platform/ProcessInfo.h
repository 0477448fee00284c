#pragma once

#include <optional>
#include <string>

namespace Platform {

// Full path of the running executable, as the operating system reports it.
std::string ExecutablePath();

// The file name of the executable without directory and extension.
std::string ExecutableName();

// The process's current directory.
std::string CurrentDirectory();

// The directory where the system starts services: the Windows system directory, or "/".
std::string SystemDirectory();

// The name (without directory and extension) of the process that started this one, or no value
// when it has exited or cannot be read.
std::optional<std::string> ParentProcessName();

}  // namespace Platform
