/*
 * Logs the host's start and stop messages and turns console events into stop requests. An event
 * that must hold its handler until the stop has ended waits for a flag that StopAsync or Release
 * sets, bounded by the shutdown time-out where the clock can count it. The console is taken over
 * at the start and given back in Release.
 */
#include "hosting/ConsoleLifetime.h"

#include "async/TimerQueue.h"

namespace Hosting {

ConsoleLifetime::ConsoleLifetime(ApplicationLifetime& application, HostEnvironment environment,
                                 HostOptions options, Logging::Logger logger,
                                 ControlFactory takeOverConsole)
    : application_(application),
      environment_(std::move(environment)),
      options_(options),
      logger_(std::move(logger)),
      takeOverConsole_(std::move(takeOverConsole)) {}

Async::Task<void> ConsoleLifetime::WaitForStartAsync(std::stop_token) {
    application_.Started().Attach([this] {
        logger_.LogInformation("Application started. Press Ctrl+C to shut down.");
        logger_.LogInformation("Hosting environment: {EnvName}", environment_.environmentName);
        logger_.LogInformation("Content root path: {ContentRoot}", environment_.contentRootPath);
    });
    application_.Stopping().Attach(
        [this] { logger_.LogInformation("Application is shutting down..."); });
    // After the reactions are attached, so that an event arriving at once still logs the shutdown
    // line. Called without mutex_, which a handler may already need.
    auto control =
        takeOverConsole_([this](Platform::ConsoleEvent event) { OnConsoleEvent(event); });
    {
        std::lock_guard lock(mutex_);
        consoleControl_ = std::move(control);
    }
    co_return;
}

void ConsoleLifetime::OnConsoleEvent(Platform::ConsoleEvent event) {
    switch (event) {
        case Platform::ConsoleEvent::Interrupt:
        case Platform::ConsoleEvent::Break:
            application_.StopApplication();
            return;
        case Platform::ConsoleEvent::Shutdown:
            application_.StopApplication();
            WaitUntilStopEnded();
            return;
        case Platform::ConsoleEvent::Close:
        case Platform::ConsoleEvent::Logoff:
            // These events request no stop themselves; they only wait for one already under way.
            if (application_.Stopping().HasFired()) {
                WaitUntilStopEnded();
            }
            return;
    }
}

void ConsoleLifetime::WaitUntilStopEnded() {
    // A time-out beyond the clock's range bounds nothing, as for the host's own stop.
    auto deadline = Async::TimerQueue::DeadlineAfter(options_.shutdownTimeout);
    std::unique_lock lock(mutex_);
    auto ended = [this] { return stopHasEnded_; };
    // Both waits test the flag first, so a stop that has already ended holds nothing up; a
    // time-out of zero gives a deadline of now.
    if (deadline) {
        stopEnded_.wait_until(lock, *deadline, ended);
    } else {
        stopEnded_.wait(lock, ended);
    }
}

void ConsoleLifetime::EndStop() {
    {
        std::lock_guard lock(mutex_);
        // Never cleared, so the second call, from Release after StopAsync, changes nothing.
        stopHasEnded_ = true;
    }
    stopEnded_.notify_all();
}

Async::Task<void> ConsoleLifetime::StopAsync(std::stop_token) {
    EndStop();
    co_return;
}

void ConsoleLifetime::Release() {
    EndStop();  // first: giving the events back waits for a handler that is still waiting
    std::unique_ptr<Platform::ConsoleControl> control;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but destroyed after it: a handler still waiting must retake
        // mutex_ to return, and the destruction waits for that handler.
        control = std::move(consoleControl_);
    }
    control.reset();  // gives the console events back
}

}  // namespace Hosting
