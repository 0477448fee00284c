#pragma once

#include <optional>
#include <string>

namespace Platform {

// Full path of the running executable, as the operating system reports it.
std::string ExecutablePath();

// The directory that holds the executable, ending with the platform's separator.
std::string ExecutableDirectory();

// The file name of the executable without directory and extension.
std::string ExecutableName();

// The process's current directory.
std::string CurrentDirectory();

// The directory where the system starts services: the Windows system directory, or "/".
std::string SystemDirectory();

// Compares two paths the way the platform compares file names (case-blind on Windows).
bool SamePath(const std::string& a, const std::string& b);

// The name (without directory and extension) of the process that started this one, or no value
// when it has exited or cannot be read.
std::optional<std::string> ParentProcessName();

// The platform's path separator.
char PathSeparator();

}  // namespace Platform
