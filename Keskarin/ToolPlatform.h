#pragma once

#include <string>

// What differs between Windows and Linux for the tool; one source file per platform.
namespace Keskarin::ToolPlatform {

// The fixed absolute path of the host-name file: not derived from any setting, from the tool's
// location or from the current directory.
std::string HostNameFilePath();

// Makes standard output and standard error pass "\r\n" through unchanged (Windows would
// otherwise turn its "\n" into a second "\r\n").
void UseUnchangedLineEnds();

}  // namespace Keskarin::ToolPlatform
