#pragma once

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
class ConsoleLifetime : public HostLifetime {
public:
    static constexpr const char* Category = "Hosting.Lifetime";

    ConsoleLifetime(ApplicationLifetime& application, HostEnvironment environment,
                    Logging::Logger logger);

    Async::Task<void> WaitForStartAsync(std::stop_token startToken) override;
    Async::Task<void> StopAsync(std::stop_token stopToken) override;
    void Release() override;

private:
    ApplicationLifetime& application_;
    HostEnvironment environment_;
    Logging::Logger logger_;
    std::mutex mutex_;
    std::unique_ptr<Platform::ConsoleControl> consoleControl_;
};

}  // namespace Hosting
