#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "hosting/ApplicationLifetime.h"
#include "hosting/HostEnvironment.h"
#include "hosting/HostLifetime.h"
#include "logging/Logger.h"
#include "platform/ConsoleControl.h"

namespace Hosting {

// The lifetime of a host run in a console: Ctrl+C, Ctrl+Break and the system's shut-down make a
// stop request; it writes the start messages and "Application is shutting down...".
//
// Windows ends a console process as soon as the handler of a shut-down, log-off or close event
// returns. So the shut-down's handler returns only once the host's stop has ended (the worker's
// stop record and its last append written), and a log-off or close during a stop waits for that
// stop in the same way (neither starts one); each wait is bounded by the shutdown time-out.
// Ctrl+C and Ctrl+Break return at once.
class ConsoleLifetime : public HostLifetime {
public:
    static constexpr const char* Category = "Hosting.Lifetime";

    using ControlFactory = std::function<std::unique_ptr<Platform::ConsoleControl>(
        std::function<void(Platform::ConsoleEvent)>)>;

    ConsoleLifetime(ApplicationLifetime& application, HostEnvironment environment,
                    HostOptions options, Logging::Logger logger,
                    ControlFactory takeOverConsole = Platform::TakeOverConsoleControl);

    Async::Task<void> WaitForStartAsync(std::stop_token startToken) override;
    // The end of the host's stop: a handler that waits for it returns now.
    Async::Task<void> StopAsync(std::stop_token stopToken) override;
    void Release() override;

private:
    void OnConsoleEvent(Platform::ConsoleEvent event);
    void WaitUntilStopEnded();
    void EndStop();

    ApplicationLifetime& application_;
    HostEnvironment environment_;
    HostOptions options_;
    Logging::Logger logger_;
    ControlFactory takeOverConsole_;
    std::mutex mutex_;
    std::condition_variable stopEnded_;
    bool stopHasEnded_ = false;
    std::unique_ptr<Platform::ConsoleControl> consoleControl_;
};

}  // namespace Hosting
