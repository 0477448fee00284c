#pragma once

#include <cstdio>

namespace Platform {

// True when the stream is a terminal that shows ANSI colour (switched on where the console needs
// it), and NO_COLOR is not set.
bool EnableColourOutput(std::FILE* stream);

}  // namespace Platform
