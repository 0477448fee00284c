#pragma once

#include <functional>
#include <memory>

namespace Platform {

enum class ConsoleEvent {
    Interrupt,  // Ctrl+C
    Break,      // Ctrl+Break
    Shutdown,   // the system shuts down
    Close,      // the console window is closed (Windows only)
    Logoff,     // the user logs off (Windows only)
};

// While it lives, Ctrl+C, Ctrl+Break and the system's shut-down event are taken over: each is
// reported as handled and calls the handler, on a thread of the platform's (never inside a signal
// handler). Closing the console window and logging off are not taken over: on Windows the handler
// is called for them only so that it may hold the process back; their default handling (the end
// of the process) follows when it returns. On Windows the system also ends the process once the
// handler of the shut-down event has returned, so the handler may wait there for what must
// finish first. Destroying the object gives the events back and waits for handlers that run.
// Linux maps SIGINT, SIGQUIT and SIGTERM to the first three events; SIGHUP (the terminal closing)
// is not taken over and keeps its default action.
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
