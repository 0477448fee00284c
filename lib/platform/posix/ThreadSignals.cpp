/*
 * Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread; threads it starts later inherit that
 * mask.
 */
#include "platform/ThreadSignals.h"

#include <pthread.h>
#include <signal.h>

namespace Platform {

void KeepStopSignalsAwayFromThisThread() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace Platform
