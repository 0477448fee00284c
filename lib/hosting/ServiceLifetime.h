#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hosting/ApplicationLifetime.h"
#include "hosting/HostEnvironment.h"
#include "hosting/HostLifetime.h"
#include "logging/Logger.h"
#include "platform/EventLog.h"
#include "platform/ServiceControl.h"

namespace Hosting {

// The lifetime of a host that runs as a service: the service manager's start lets the host's
// start go on, and its stop or shut-down makes a stop request. It writes the start message and
// "Application is shutting down..." under the lifetime category, and its own entries about the
// service into the event log under the service's name, whatever the log filters say.
//
// As the manager sees it: start-pending, then running once the host's start may go on; a stop
// reports stop-pending, then, on a pool thread, makes a stop request, waits until the host has
// stopped (its stopped notice has fired and its stop has reached this lifetime), and reports
// stopped. A shut-down does the same without stop-pending. While a start or a stop is pending
// the manager's requests are ignored. When the host stops for a reason of its own (a worker
// failed), its stop runs the same stop, whose wait then ends at once.
//
// A host whose stop outlasts the shutdown time-out (a worker that does not end) still reports
// stopped, so the manager never waits on a service that will not end, but writes "Failed to stop
// service. The host did not stop within the shutdown time-out of N seconds." instead of the
// success entry; the lifetime's stop then fails, so the host's stop fails and the program ends
// with a failure (exit code 1) without waiting for the worker.
//
// The report stopped tells a failure apart from an ordinary stop by the exit code 1 (on Windows
// as a service-specific error): after a hosted service failed (the application lifetime's exit
// code), and when the service's own start or stop failed. The entries stay as they are.
class ServiceLifetime : public HostLifetime {
public:
    static constexpr const char* StartedMessage =
        "Application started. Hosting environment: {EnvName}; Content root path: {ContentRoot}";
    static constexpr const char* StoppingMessage = "Application is shutting down...";

    static constexpr const char* StartedEntry = "Service started successfully.";
    static constexpr const char* StoppedEntry = "Service stopped successfully.";
    static constexpr const char* ShutDownEntry = "Service has been successfully shut down.";
    // Each is followed by the text of the error.
    static constexpr const char* StartFailedEntry = "Service cannot be started. ";
    static constexpr const char* StopFailedEntry = "Failed to stop service. ";
    static constexpr const char* ShutdownFailedEntry =
        "Failed to shut down service. The error that occurred was: ";

    // The start's failure when the process cannot be connected to the manager.
    static constexpr const char* StoppedWithoutStarting = "Stopped without starting";

    using EntryWriter = std::function<void(const Platform::EventLogEntry&)>;
    using ConnectionFactory = std::function<std::unique_ptr<Platform::ServiceConnection>()>;

    ServiceLifetime(ApplicationLifetime& application, HostEnvironment environment,
                    HostOptions options, Logging::Logger logger,
                    std::unique_ptr<Platform::ServiceConnection> connection,
                    EntryWriter writeEntry = Platform::WriteEventLogEntry);
    ~ServiceLifetime() override;
    ServiceLifetime(const ServiceLifetime&) = delete;
    ServiceLifetime& operator=(const ServiceLifetime&) = delete;

    // Arranges the messages, connects on a background thread and completes when the manager has
    // asked the service to start. Fails with "Stopped without starting" when the connection
    // cannot be made, and as cancelled when the start token fires first.
    Async::Task<void> WaitForStartAsync(std::stop_token startToken) override;
    // Stops the service when the stop did not come from the manager, then completes once the
    // connection has ended. Fails at once when the stop token has already fired.
    Async::Task<void> StopAsync(std::stop_token stopToken) override;
    // Reports stopped if the service has not yet, ends the connection and waits for its thread.
    void Release() override;

    // The name under which the service was started; empty before the start.
    std::string ServiceName() const;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace Hosting
