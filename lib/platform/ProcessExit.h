#pragma once

namespace Platform {

// Ends the process with the exit code once output is flushed. On Windows the process is
// terminated at once: exit-time handlers that run after the system has killed the other threads
// can deadlock on locks those threads held (the worker and timer threads are never joined).
// Elsewhere it is an ordinary exit.
[[noreturn]] void EndProcess(int exitCode);

}  // namespace Platform
