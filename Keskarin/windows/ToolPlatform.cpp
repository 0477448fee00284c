/*
 * Gives the tool its Windows path and untranslated output.
 */
#include "ToolPlatform.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace Keskarin::ToolPlatform {

std::string HostNameFilePath() {
    return "C:\\Program Files\\Orrelane\\hostname.txt";
}

void UseUnchangedLineEnds() {
    // Empties the buffers first, so earlier text still leaves under the old mode.
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace Keskarin::ToolPlatform
