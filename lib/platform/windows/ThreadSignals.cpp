#include "platform/ThreadSignals.h"

namespace Platform {

// Console control events arrive on a thread that the system makes for them.
void KeepStopSignalsAwayFromThisThread() {}

}  // namespace Platform
