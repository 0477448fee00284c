#pragma once

namespace Platform {

// Ends the process with the exit code once output is flushed, without static destructors or
// exit-time handlers: the process-wide worker, waiting and HTTP threads are never joined and may
// still be running. (On Windows, handlers that run after the system has killed the other threads
// can deadlock on locks those threads held; elsewhere libraries' clean-ups would race them.)
[[noreturn]] void EndProcess(int exitCode);

}  // namespace Platform
