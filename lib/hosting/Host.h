#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "hosting/ApplicationLifetime.h"
#include "hosting/HostLifetime.h"
#include "hosting/HostedService.h"
#include "hosting/ServiceProvider.h"

namespace Hosting {

// Runs hosted services between a start and a stop. Its own records go under Category.
class Host {
public:
    static constexpr const char* Category = "Hosting.Host";

    // The lifetime is made once the application lifetime exists, so it can attach to it.
    using LifetimeFactory = std::function<std::unique_ptr<HostLifetime>(ApplicationLifetime&)>;
    // Told of a failed start before the failure is raised; must not throw.
    using StartFailureReport = std::function<void(const std::exception_ptr& failure)>;

    Host(std::unique_ptr<ServiceProvider> services, ServiceCollection registrations,
         LifetimeFactory lifetimeFactory, StartFailureReport reportStartFailure = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts, waits until a stop has been requested, stops and releases. Throws when the start
    // or the stop fails (after releasing what it made).
    void Run();

    void Start();
    void WaitForStopRequest();
    void Stop();
    void Release();

    ApplicationLifetime& Lifetime() { return *application_; }
    std::shared_ptr<ApplicationLifetime> SharedLifetime() const { return application_; }
    const ServiceProvider& Services() const { return *services_; }
    const std::vector<std::shared_ptr<HostedService>>& HostedServices() const {
        return hostedServices_;
    }

private:
    void StartSteps();
    void Watch(const std::shared_ptr<HostedService>& service);

    std::unique_ptr<ServiceProvider> services_;
    ServiceCollection registrations_;
    StartFailureReport reportStartFailure_;
    Logging::Logger logger_;
    // Shared with reactions that may run after the host is gone (a worker that outlived it).
    struct RunState {
        std::mutex mutex;
        std::condition_variable stopRequested;
        bool stopping = false;
        bool startCompleted = false;
        bool startTimedOut = false;
        std::stop_source startSource;

        // Under `mutex`: fires the start token (for a stop request, or the start-up time-out)
        // unless the start has completed. Firing under the lock is what lets the end of the
        // start promise that the token never fires afterwards; its reactions only post work.
        void CancelStartLocked(bool timedOut) {
            if (startCompleted || startSource.stop_requested()) {
                return;
            }
            startTimedOut = timedOut;
            startSource.request_stop();
        }
    };

    std::shared_ptr<ApplicationLifetime> application_;
    std::unique_ptr<HostLifetime> lifetime_;
    std::vector<std::shared_ptr<HostedService>> hostedServices_;
    std::shared_ptr<RunState> state_ = std::make_shared<RunState>();
    bool released_ = false;
};

}  // namespace Hosting
