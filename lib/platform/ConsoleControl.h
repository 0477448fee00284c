#pragma once

#include <functional>
#include <memory>

namespace Platform {

enum class ConsoleEvent { Interrupt, Break, Shutdown };  // Ctrl+C, Ctrl+Break, system shut-down

// While it lives, Ctrl+C, Ctrl+Break and the system's shut-down event are taken over: each is
// reported as handled and calls the handler, on a thread of the platform's (never inside a signal
// handler). Closing the console window (SIGHUP on Linux) is not taken over. Destroying it gives
// the events back. Linux maps SIGINT, SIGQUIT and SIGTERM to the three events.
class ConsoleControl {
public:
    virtual ~ConsoleControl() = default;
};

std::unique_ptr<ConsoleControl> TakeOverConsoleControl(std::function<void(ConsoleEvent)> handler);

// For a process that is about to end: from now on, the three events end nothing. While a take-over
// lasts its handler still gets them; when it gives them back, and at once when none holds them,
// they are ignored instead of taking their default action (ending the process).
void IgnoreConsoleControlFromNowOn();

// For the whole process: a write to a pipe (or socket) whose reader has gone, such as a console
// output piped into a program that has ended, fails instead of ending the process. On Linux
// SIGPIPE is ignored; on Windows such a write only ever fails.
void IgnoreBrokenPipes();

}  // namespace Platform
