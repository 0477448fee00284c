#include "hosting/ServiceLifetime.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "async/Cancellation.h"
#include "async/OneShotCompletion.h"
#include "async/ThreadPool.h"
#include "async/TimerQueue.h"
#include "logging/ErrorText.h"

namespace Hosting {

namespace {

using Platform::EventLogEntryType;
using Platform::ServiceStatus;

// How long the manager is told to wait during a start, before the host's start may go on.
constexpr std::chrono::milliseconds StartWaitHint{10'000};
// Added to the shutdown time-out for the stop-pending wait hint and for a stop's own wait for the
// host: the host's stop ends within its time-out, and the entry and the final report follow.
constexpr std::chrono::milliseconds StopWaitMargin{5'000};
constexpr unsigned FailureExitCode = ApplicationLifetime::FailureExitCode;

std::exception_ptr StoppedWithoutStartingError(const std::exception_ptr& cause) {
    try {
        if (!cause) {
            throw std::runtime_error(ServiceLifetime::StoppedWithoutStarting);
        }
        try {
            std::rethrow_exception(cause);
        } catch (...) {
            std::throw_with_nested(std::runtime_error(ServiceLifetime::StoppedWithoutStarting));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string ShutdownTimedOutText(const HostOptions& options) {
    return "The host did not stop within the shutdown time-out of " +
           std::to_string(options.shutdownTimeout.count()) + " seconds.";
}

// A one-shot outcome that one coroutine waits for: success, or the failure that it raises. The
// waiter resumes on a pool thread, so whoever opens the gate (the manager's thread, a signal's
// thread) never runs the host's flow.
using Gate = Async::OneShotCompletion<>;

// Completes when the gate opens, or fails as cancelled when the token fires first.
Async::Task<void> WaitForGate(std::shared_ptr<Gate> gate, std::stop_token token) {
    // Named, not temporaries in the co_await operand: GCC 12 destroys such temporaries twice.
    std::function<void()> onStop = [gate] {
        gate->SetError(std::make_exception_ptr(Async::OperationCanceledError()));
    };
    Gate::Awaiter opened(gate, std::move(token), std::move(onStop));
    co_await opened;
}

}  // namespace

// Everything the manager's callbacks and the pool's work reach. The manager's callbacks hold it
// weakly, so a connection thread that outlives the lifetime finds nothing to act on.
//
// Locks: `mutex` guards the state, the connection and every report and entry; `stopMutex` is held
// for the whole of a stop or shut-down run on the pool, so that stopped is reported once and the
// host is not touched once released. stopMutex is always taken before mutex.
class ServiceLifetime::Core : public std::enable_shared_from_this<ServiceLifetime::Core> {
public:
    enum class State { Connecting, StartPending, Running, StopPending, Stopped };

    Core(ApplicationLifetime& application, HostEnvironment environment, HostOptions options,
         Logging::Logger logger, std::unique_ptr<Platform::ServiceConnection> connection,
         EntryWriter writeEntry)
        : application_(application),
          environment_(std::move(environment)),
          options_(options),
          logger_(std::move(logger)),
          writeEntry_(std::move(writeEntry)),
          connection_(std::move(connection)) {}

    void ArrangeNotices() {
        auto self = shared_from_this();
        application_.Started().Attach([self] {
            self->logger_.LogInformation(StartedMessage, self->environment_.environmentName,
                                         self->environment_.contentRootPath);
        });
        application_.Stopping().Attach([self] { self->logger_.LogInformation(StoppingMessage); });
    }

    void Open() {
        std::weak_ptr<Core> weak = shared_from_this();
        Platform::ServiceControlHandlers handlers;
        handlers.start = [weak](const std::string& name) {
            if (auto self = weak.lock()) {
                self->OnStart(name);
            }
        };
        handlers.startFailed = [weak](const std::string& name, std::exception_ptr failure) {
            if (auto self = weak.lock()) {
                self->OnStartFailed(name, std::move(failure));
            }
        };
        handlers.control = [weak](Platform::ServiceControlRequest request) {
            auto self = weak.lock();
            return self && self->OnControl(request);
        };
        handlers.ended = [weak](std::exception_ptr failure) {
            if (auto self = weak.lock()) {
                self->OnEnded(std::move(failure));
            }
        };
        std::lock_guard lock(mutex_);
        if (connection_) {
            connection_->Open(std::move(handlers));
        }
    }

    const std::shared_ptr<Gate>& StartGate() const { return startGate_; }
    const std::shared_ptr<Gate>& EndedGate() const { return endedGate_; }
    const HostOptions& Options() const { return options_; }

    // Called by the lifetime's StopAsync, which the host's stop calls right after the host's
    // stopped notice: it ends the wait of a stop in progress, telling it whether the host kept to
    // its shutdown time-out; a stop that did not come from the manager stops the service.
    void HostStopped(bool inTime) {
        std::lock_guard lock(mutex_);
        hostStopped_ = true;
        hostStoppedInTime_ = inTime;
        changed_.notify_all();
        if (stopFromManager_ || state_ != State::Running) {
            return;
        }
        state_ = State::StopPending;
        ReportStopPending();
        Async::ThreadPool::Shared().Post([self = shared_from_this()] { self->RunStop(); });
    }

    void Release() {
        {
            std::lock_guard lock(mutex_);
            if (released_) {
                return;
            }
            releasing_ = true;  // ends a stop's wait for a notice that will not come now
        }
        changed_.notify_all();
        std::unique_ptr<Platform::ServiceConnection> connection;
        {
            std::lock_guard stopLock(stopMutex_);
            std::lock_guard lock(mutex_);
            released_ = true;
            bool reported = state_ == State::StartPending || state_ == State::Running ||
                            state_ == State::StopPending;
            if (reported && connection_) {
                // The host's start (or its stop) failed after the manager's start: tell the
                // manager, so that it does not wait for a service that is gone, and that this was
                // a failure.
                state_ = State::Stopped;
                try {
                    connection_->Report(ServiceStatus::Stopped, {}, FailureExitCode);
                } catch (...) {
                }
            }
            connection = std::move(connection_);
        }
        connection.reset();  // waits for the connection's thread, which must not hold our locks
    }

    std::string ServiceName() const {
        std::lock_guard lock(mutex_);
        return serviceName_;
    }

private:
    // Under mutex_. A failure to write an entry is ignored: the service goes on.
    void WriteEntry(EventLogEntryType type, std::string text) {
        if (!writeEntry_) {
            return;
        }
        try {
            writeEntry_(Platform::EventLogEntry{serviceName_, type, 0, std::move(text)});
        } catch (...) {
        }
    }

    // Under mutex_.
    void ReportStopPending() {
        try {
            connection_->Report(ServiceStatus::StopPending,
                                options_.shutdownTimeout + StopWaitMargin);
        } catch (...) {
            WriteEntry(EventLogEntryType::Error,
                       StopFailedEntry + Logging::ErrorMessages(std::current_exception()));
        }
    }

    // Under mutex_. The report Stopped ends the connection. It carries the failure exit code when
    // a hosted service failed or the service's own start or stop did.
    void ReportStopped(const char* failureEntry, const char* failureEnd, bool failed) {
        state_ = State::Stopped;
        unsigned exitCode =
            failed ? FailureExitCode : static_cast<unsigned>(application_.ExitCode());
        try {
            connection_->Report(ServiceStatus::Stopped, {}, exitCode);
        } catch (...) {
            WriteEntry(
                EventLogEntryType::Error,
                failureEntry + Logging::ErrorMessages(std::current_exception()) + failureEnd);
        }
    }

    void OnStart(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (released_ || state_ != State::Connecting) {
            return;
        }
        serviceName_ = name.empty() ? environment_.applicationName : name;
        state_ = State::StartPending;
        try {
            connection_->Report(ServiceStatus::StartPending, StartWaitHint);
        } catch (...) {
            auto failure = std::current_exception();
            WriteEntry(EventLogEntryType::Error,
                       StartFailedEntry + Logging::ErrorMessages(failure));
            ReportStopped(StartFailedEntry, "", true);
            startGate_->SetError(StoppedWithoutStartingError(failure));
            return;
        }
        startGate_->SetValue();  // the host's start goes on, on a pool thread
        WriteEntry(EventLogEntryType::Information, StartedEntry);
        state_ = State::Running;
        try {
            connection_->Report(ServiceStatus::Running, {});
        } catch (...) {
            // The manager will not see the service run; stop the host, which then stops the
            // service as on any stop of its own.
            WriteEntry(EventLogEntryType::Error,
                       StartFailedEntry + Logging::ErrorMessages(std::current_exception()));
            Async::ThreadPool::Shared().Post(
                [self = shared_from_this()] { self->RequestHostStop(); });
        }
    }

    void OnStartFailed(const std::string& name, std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        if (released_ || state_ != State::Connecting) {
            return;
        }
        serviceName_ = name.empty() ? environment_.applicationName : name;
        state_ = State::Stopped;
        WriteEntry(EventLogEntryType::Error, StartFailedEntry + Logging::ErrorMessages(failure));
        startGate_->SetError(StoppedWithoutStartingError(failure));
    }

    // False when the request is ignored: pending, stopped or already shutting down.
    bool OnControl(Platform::ServiceControlRequest request) {
        std::lock_guard lock(mutex_);
        if (released_ || state_ != State::Running || shuttingDown_) {
            return false;
        }
        stopFromManager_ = true;
        auto self = shared_from_this();
        if (request == Platform::ServiceControlRequest::Stop) {
            state_ = State::StopPending;
            ReportStopPending();
            Async::ThreadPool::Shared().Post([self] { self->RunStop(); });
        } else {
            shuttingDown_ = true;
            Async::ThreadPool::Shared().Post([self] { self->RunShutdown(); });
        }
        return true;
    }

    void OnEnded(std::exception_ptr failure) {
        {
            std::lock_guard lock(mutex_);
            state_ = State::Stopped;
        }
        // Before any start this is the failed connection; afterwards it changes nothing.
        startGate_->SetError(StoppedWithoutStartingError(failure));
        endedGate_->SetValue();
    }

    // On the pool, under stopMutex_: makes the stop request and waits until the host has stopped
    // (its stopped notice has fired and its stop has reached this lifetime). Throws when the host
    // did not stop within its shutdown time-out. False when the host is already released.
    //
    // The host bounds its own stop by the shutdown time-out; waiting for its verdict, instead of
    // running a second clock here that races with the host's, makes the entry tell the truth.
    // The margin only guards against a host that never gets there.
    bool StopHostAndWait() {
        {
            std::lock_guard lock(mutex_);
            if (released_) {
                return false;
            }
        }
        application_.StopApplication();
        std::unique_lock lock(mutex_);
        auto stopped = [this] { return hostStopped_ || releasing_; };
        bool ended = true;
        // A time-out beyond the clock's range has no deadline: the wait is for the host alone.
        if (auto deadline =
                Async::TimerQueue::DeadlineAfter(options_.shutdownTimeout + StopWaitMargin)) {
            ended = changed_.wait_until(lock, *deadline, stopped);
        } else {
            changed_.wait(lock, stopped);
        }
        if (!ended || (hostStopped_ && !hostStoppedInTime_)) {
            throw std::runtime_error(ShutdownTimedOutText(options_));
        }
        return true;
    }

    void RunStop() {
        std::lock_guard stopLock(stopMutex_);
        std::exception_ptr failure;
        try {
            if (!StopHostAndWait()) {
                return;  // Release has reported stopped
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (state_ == State::Stopped) {
            return;
        }
        if (failure) {
            WriteEntry(EventLogEntryType::Error, StopFailedEntry + Logging::ErrorMessages(failure));
        } else {
            WriteEntry(EventLogEntryType::Information, StoppedEntry);
        }
        ReportStopped(StopFailedEntry, "", failure != nullptr);
    }

    void RunShutdown() {
        std::lock_guard stopLock(stopMutex_);
        std::exception_ptr failure;
        try {
            if (!StopHostAndWait()) {
                return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        if (failure) {
            WriteEntry(EventLogEntryType::Error,
                       ShutdownFailedEntry + Logging::ErrorMessages(failure) + ".");
        }
        if (state_ != State::Running) {
            return;
        }
        if (!failure) {
            WriteEntry(EventLogEntryType::Information, ShutDownEntry);
        }
        ReportStopped(ShutdownFailedEntry, ".", failure != nullptr);
    }

    void RequestHostStop() {
        // Whoever holds the lock is a stop that makes the request itself, or the release: either
        // way nothing is left to do here, and waiting would hold one of the pool's two threads
        // while that stop may need it for the host's flow.
        std::unique_lock stopLock(stopMutex_, std::try_to_lock);
        if (!stopLock.owns_lock()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (released_) {
                return;
            }
        }
        application_.StopApplication();
    }

    ApplicationLifetime& application_;
    HostEnvironment environment_;
    HostOptions options_;
    Logging::Logger logger_;
    EntryWriter writeEntry_;

    std::mutex stopMutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Platform::ServiceConnection> connection_;
    State state_ = State::Connecting;
    std::string serviceName_;
    bool stopFromManager_ = false;
    bool shuttingDown_ = false;
    bool hostStopped_ = false;
    bool hostStoppedInTime_ = false;
    bool releasing_ = false;
    bool released_ = false;
    std::shared_ptr<Gate> startGate_ = std::make_shared<Gate>();
    std::shared_ptr<Gate> endedGate_ = std::make_shared<Gate>();
};

ServiceLifetime::ServiceLifetime(ApplicationLifetime& application, HostEnvironment environment,
                                 HostOptions options, Logging::Logger logger,
                                 std::unique_ptr<Platform::ServiceConnection> connection,
                                 EntryWriter writeEntry)
    : core_(std::make_shared<Core>(application, std::move(environment), options, std::move(logger),
                                   std::move(connection), std::move(writeEntry))) {}

ServiceLifetime::~ServiceLifetime() {
    core_->Release();
}

Async::Task<void> ServiceLifetime::WaitForStartAsync(std::stop_token startToken) {
    auto core = core_;
    core->ArrangeNotices();
    core->Open();
    co_await WaitForGate(core->StartGate(), std::move(startToken));
}

Async::Task<void> ServiceLifetime::StopAsync(std::stop_token stopToken) {
    auto core = core_;
    bool inTime = !stopToken.stop_requested();
    core->HostStopped(inTime);
    if (!inTime) {
        throw Async::OperationCanceledError(ShutdownTimedOutText(core->Options()));
    }
    co_await WaitForGate(core->EndedGate(), std::move(stopToken));
}

void ServiceLifetime::Release() {
    core_->Release();
}

std::string ServiceLifetime::ServiceName() const {
    return core_->ServiceName();
}

}  // namespace Hosting
