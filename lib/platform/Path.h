#pragma once

// Paths as the platform reads them. Paths are UTF-8 strings; nothing here touches the file
// system except ExecutableDirectory, which asks where the running executable lies.
//
// Separators: '/' on Linux; '\' and '/' on Windows, where '\' is the one that is written.

#include <string>

namespace Platform {

// The separator that is written between a directory and a name.
char PathSeparator();

// Whether the character separates the parts of a path.
bool IsPathSeparator(char c);

// The directory and the name joined by the platform's separator (none added when the directory
// is empty or already ends with one).
std::string JoinPath(const std::string& directory, const std::string& name);

// Whether the path is rooted, so that it is used as it stands rather than joined to a directory:
// on Linux only a leading /; on Windows a leading \ or / (a UNC path among them) or a
// drive letter's ':' as its second character.
bool IsRootedPath(const std::string& path);

// The last part of the path without its extension, the text from its last '.' on (a leading '.'
// is no extension): "dir/services.exe" gives "services".
std::string FileNameWithoutExtension(const std::string& path);

// Compares two paths the way the platform compares file names (case-blind on Windows).
bool SamePath(const std::string& a, const std::string& b);

// The directory that holds the running executable, ending with the platform's separator.
std::string ExecutableDirectory();

}  // namespace Platform
