#include "platform/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

// Present when the program is built with LeakSanitizer (part of AddressSanitizer).
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace Platform {

void EndProcess(int exitCode) {
    std::fflush(nullptr);
    if (__lsan_do_leak_check != nullptr) {
        __lsan_do_leak_check();  // _exit below skips the check that would run at exit
    }
    // No exit-time handlers: libraries' clean-ups (the TLS library's among them) would run while
    // the HTTP and waiting threads, which are never joined, may still use them.
    _exit(exitCode);
}

}  // namespace Platform
