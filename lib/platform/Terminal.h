#pragma once

#include <cstdio>
#include <string_view>

namespace Platform {

// True when the stream is a terminal that shows ANSI colour (switched on where the console needs
// it), and NO_COLOR is not set.
bool EnableColourOutput(std::FILE* stream);

// Writes UTF-8 text to the stream and flushes it. When the stream is a Windows console the text
// goes to the console as UTF-16, so that it shows the same whatever the console's code page;
// redirected to a file or a pipe, and on Linux, the UTF-8 bytes go as they are. A write that
// fails is dropped: it neither throws nor leaves the stream in error.
void WriteConsoleText(std::FILE* stream, std::string_view utf8);

}  // namespace Platform
