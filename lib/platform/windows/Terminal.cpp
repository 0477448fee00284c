#include "platform/Terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdlib>

namespace Platform {

bool EnableColourOutput(std::FILE* stream) {
    if (std::getenv("NO_COLOR") != nullptr || _isatty(_fileno(stream)) == 0) {
        return false;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return false;
    }
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace Platform
