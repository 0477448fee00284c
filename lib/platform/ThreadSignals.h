#pragma once

namespace Platform {

// Keeps the console's stop signals (SIGINT, SIGQUIT, SIGTERM) away from the calling thread, so
// that the system hands them to a thread that waits for them. Worker threads of our own call it
// first thing; threads they start inherit it. Does nothing where there are no such signals.
void KeepStopSignalsAwayFromThisThread();

}  // namespace Platform
