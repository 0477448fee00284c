/*
 * Flushes the C output streams, which TerminateProcess would not, then ends the process at once.
 */
#include "platform/ProcessExit.h"

#include <windows.h>

#include <cstdio>

namespace Platform {

void EndProcess(int exitCode) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
    for (;;) {
        Sleep(INFINITE);
    }
}

}  // namespace Platform
