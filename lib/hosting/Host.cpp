#include "hosting/Host.h"

#include <stdexcept>

#include "async/TimerQueue.h"
#include "async/WhenCompletedOrStopped.h"
#include "hosting/BackgroundService.h"

namespace Hosting {

namespace {

using Logging::LogLevel;

constexpr const char* WorkerFailedMessage = "A hosted service failed while running.";
constexpr const char* StoppingAfterFailureMessage =
    "The host is stopping because a hosted service failed; the failed service will not be "
    "restarted.";

// Calls `expire` once a time-out has passed: zero calls it at once, no time-out or one beyond
// the clock's range never. Cancelled on destruction; a call already under way may still end
// afterwards.
class Deadline {
public:
    Deadline(std::optional<std::chrono::seconds> timeout, std::function<void()> expire) {
        if (!timeout) {
            return;
        }
        auto at = Async::TimerQueue::DeadlineAfter(*timeout);
        if (!at) {
            return;
        }
        if (timeout->count() <= 0) {
            expire();
            return;
        }
        id_ = Async::TimerQueue::Shared().Schedule(*at, std::move(expire));
    }
    ~Deadline() {
        if (id_ != 0) {
            Async::TimerQueue::Shared().Cancel(id_);
        }
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    Async::TimerQueue::Id id_ = 0;
};

// Blocks until the task completes or the token fires; true when it completed.
template <typename T>
bool WaitUnlessStopped(const Async::Task<T>& task, std::stop_token token) {
    if (task.IsCompleted()) {
        return true;
    }
    return Async::WhenCompletedOrStopped(task, std::move(token)).Get();
}

}  // namespace

Host::Host(std::unique_ptr<ServiceProvider> services, ServiceCollection registrations,
           LifetimeFactory lifetimeFactory, StartFailureReport reportStartFailure)
    : services_(std::move(services)),
      registrations_(std::move(registrations)),
      reportStartFailure_(std::move(reportStartFailure)),
      logger_(services_->CreateLogger(Category)),
      application_(std::make_shared<ApplicationLifetime>(
          services_->CreateLogger(ApplicationLifetime::Category))) {
    lifetime_ = lifetimeFactory(*application_);
    // The end of the run's wait; during the start, a stop request also fires the start token.
    application_->Stopping().Attach([state = state_] {
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
            state->CancelStartLocked(false);
        }
        state->stopRequested.notify_all();
    });
}

Host::~Host() {
    Release();
}

void Host::Run() {
    try {
        Start();
    } catch (...) {
        Release();
        throw;
    }
    WaitForStopRequest();
    try {
        Stop();
    } catch (...) {
        Release();
        throw;
    }
    Release();
}

void Host::Start() {
    try {
        StartSteps();
    } catch (...) {
        if (reportStartFailure_) {
            reportStartFailure_(std::current_exception());
        }
        throw;
    }
}

void Host::StartSteps() {
    logger_.Log(LogLevel::Debug, 1, "Hosting starting");
    std::stop_token startToken = state_->startSource.get_token();
    Deadline startupDeadline(services_->Options().startupTimeout, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->CancelStartLocked(true);
    });
    // Thrown, not returned: a returned std::runtime_error would slice a cancellation.
    auto throwStartFailed = [&]() {
        if (services_->Options().startupTimeout && !application_->Stopping().HasFired()) {
            throw std::runtime_error("The host did not start within the start-up time-out of " +
                                     std::to_string(services_->Options().startupTimeout->count()) +
                                     " seconds.");
        }
        throw Async::OperationCanceledError();
    };

    Async::Task<void> waitForStart = lifetime_->WaitForStartAsync(startToken);
    if (!WaitUnlessStopped(waitForStart, startToken)) {
        throwStartFailed();
    }
    waitForStart.Get();  // raises the lifetime's failure
    if (startToken.stop_requested()) {
        throwStartFailed();
    }

    for (const auto& factory : registrations_.HostedServices()) {
        hostedServices_.push_back(factory(*services_));
    }
    for (const auto& service : hostedServices_) {
        try {
            Async::Task<void> started = service->StartAsync(startToken);
            if (!WaitUnlessStopped(started, startToken)) {
                throwStartFailed();
            }
            started.Get();
        } catch (...) {
            logger_.Log(LogLevel::Error, 11, "Hosting failed to start", {},
                        std::current_exception());
            throw;
        }
        Watch(service);
    }
    bool timedOut = false;
    {
        // The start token fires under this lock, so from here on it never fires.
        std::lock_guard lock(state_->mutex);
        timedOut = state_->startTimedOut;
        state_->startCompleted = !timedOut;
    }
    if (timedOut) {
        throwStartFailed();  // the time-out ran out just now: the services' tokens have fired
    }
    application_->NotifyStarted();
    logger_.Log(LogLevel::Debug, 2, "Hosting started");
}

void Host::Watch(const std::shared_ptr<HostedService>& service) {
    auto background = std::dynamic_pointer_cast<BackgroundService>(service);
    if (!background) {
        return;
    }
    auto running = background->ExecuteTask();
    if (!running) {
        return;
    }
    // Runs on the thread that ends the task, possibly after the host is gone: it holds what it
    // uses, and no reference to the task itself (which holds the callback).
    running->OnCompleted([logger = logger_, application = application_, watched = background] {
        auto task = watched->ExecuteTask();
        if (!task || !task->IsFaulted()) {
            return;
        }
        if (application->Stopping().HasFired() && task->IsCanceled()) {
            return;  // a cancellation during a stop is no failure
        }
        logger.Log(LogLevel::Error, 9, WorkerFailedMessage, {}, task->Error());
        logger.Log(LogLevel::Critical, 10, StoppingAfterFailureMessage, {}, task->Error());
        // A failure must not end like a success, or no supervisor would restart the service.
        application->SetExitCode(ApplicationLifetime::FailureExitCode);
        application->StopApplication();
    });
}

void Host::WaitForStopRequest() {
    std::unique_lock lock(state_->mutex);
    state_->stopRequested.wait(lock, [this] { return state_->stopping; });
}

void Host::Stop() {
    logger_.Log(LogLevel::Debug, 3, "Hosting stopping");
    std::stop_source stopSource;
    Deadline shutdownDeadline(services_->Options().shutdownTimeout,
                              [stopSource]() mutable { stopSource.request_stop(); });
    std::stop_token stopToken = stopSource.get_token();
    application_->StopApplication();  // already fired: does nothing more

    std::exception_ptr failure;
    for (auto it = hostedServices_.rbegin(); it != hostedServices_.rend(); ++it) {
        try {
            Async::Task<void> stopped = (*it)->StopAsync(stopToken);
            if (WaitUnlessStopped(stopped, stopToken)) {
                stopped.Get();
            }
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    application_->NotifyStopped();
    try {
        Async::Task<void> lifetimeStopped = lifetime_->StopAsync(stopToken);
        if (!WaitUnlessStopped(lifetimeStopped, stopToken)) {
            throw Async::OperationCanceledError();
        }
        lifetimeStopped.Get();
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        logger_.Log(LogLevel::Debug, 5, "Hosting shutdown exception", {}, failure);
        std::rethrow_exception(failure);
    }
    logger_.Log(LogLevel::Debug, 4, "Hosting stopped");
}

void Host::Release() {
    if (released_) {
        return;
    }
    released_ = true;
    for (const auto& service : hostedServices_) {
        service->Release();
    }
    hostedServices_.clear();
    if (lifetime_) {
        lifetime_->Release();
    }
}

}  // namespace Hosting
