#include "platform/Terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace Platform {

bool EnableColourOutput(std::FILE* stream) {
    if (std::getenv("NO_COLOR") != nullptr) {
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        return false;
    }
    return isatty(fileno(stream)) != 0;
}

void WriteConsoleText(std::FILE* stream, std::string_view utf8) {
    // A failed write (a pipe whose reader has gone) is dropped; later writes try again.
    bool written = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
    if (std::fflush(stream) != 0 || !written) {
        std::clearerr(stream);
    }
}

}  // namespace Platform
