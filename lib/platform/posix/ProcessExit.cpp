#include "platform/ProcessExit.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {

void EndProcess(int exitCode) {
    std::fflush(nullptr);
    std::exit(exitCode);
}

}  // namespace Platform
