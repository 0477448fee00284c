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

}  // namespace Platform
