#include "platform/Terminal.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/WideText.h"

namespace Platform {

namespace {

// The console behind the stream, or null when the stream goes to a file or a pipe.
HANDLE ConsoleOf(std::FILE* stream) {
    int descriptor = _fileno(stream);
    if (descriptor < 0) {
        return nullptr;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
        return nullptr;
    }
    return handle;
}

// Older consoles refuse a single write of more than about 64 KB.
constexpr std::size_t MaxCharactersPerWrite = 8192;

}  // namespace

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

void WriteConsoleText(std::FILE* stream, std::string_view utf8) {
    HANDLE console = ConsoleOf(stream);
    if (console == nullptr) {
        // A failed write (a pipe whose reader has gone) is dropped; later writes try again.
        bool written = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
        if (std::fflush(stream) != 0 || !written) {
            std::clearerr(stream);
        }
        return;
    }
    std::fflush(stream);  // what went through the stream before comes first
    std::wstring wide = Windows::ToWide(utf8);
    std::size_t done = 0;
    while (done < wide.size()) {
        std::size_t count = std::min(wide.size() - done, MaxCharactersPerWrite);
        // Never split a surrogate pair between two writes.
        if (done + count < wide.size() && count > 1 && wide[done + count - 1] >= 0xD800 &&
            wide[done + count - 1] <= 0xDBFF) {
            --count;
        }
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(count), &written,
                           nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

}  // namespace Platform
