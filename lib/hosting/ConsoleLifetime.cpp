#include "hosting/ConsoleLifetime.h"

namespace Hosting {

ConsoleLifetime::ConsoleLifetime(ApplicationLifetime& application, HostEnvironment environment,
                                 Logging::Logger logger)
    : application_(application), environment_(std::move(environment)), logger_(std::move(logger)) {}

Async::Task<void> ConsoleLifetime::WaitForStartAsync(std::stop_token) {
    application_.Started().Attach([this] {
        logger_.LogInformation("Application started. Press Ctrl+C to shut down.");
        logger_.LogInformation("Hosting environment: {EnvName}", environment_.environmentName);
        logger_.LogInformation("Content root path: {ContentRoot}", environment_.contentRootPath);
    });
    application_.Stopping().Attach([this] { logger_.LogInformation("Application is shutting down..."); });
    auto control = Platform::TakeOverConsoleControl(
        [this](Platform::ConsoleEvent) { application_.StopApplication(); });
    {
        std::lock_guard lock(mutex_);
        consoleControl_ = std::move(control);
    }
    co_return;
}

Async::Task<void> ConsoleLifetime::StopAsync(std::stop_token) { co_return; }

void ConsoleLifetime::Release() {
    std::unique_ptr<Platform::ConsoleControl> control;
    {
        std::lock_guard lock(mutex_);
        control = std::move(consoleControl_);
    }
    control.reset();  // gives the console events back
}

}  // namespace Hosting
