#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "logging/Logger.h"

namespace Hosting {

// A one-shot notice: it fires at most once, and its reactions run when it fires, on the thread
// that fires it. A reaction attached after it has fired runs at once.
class LifecycleNotice {
public:
    using Reaction = std::function<void()>;

    void Attach(Reaction reaction);
    bool HasFired() const;
    // Runs every reaction even when some fail; returns the failures. Later calls do nothing.
    std::vector<std::exception_ptr> Fire();

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    std::vector<Reaction> reactions_;
};

// The host's three notices, and the stop request that fires the stopping notice once.
class ApplicationLifetime {
public:
    static constexpr const char* Category = "Hosting.Notices";

    explicit ApplicationLifetime(Logging::Logger logger);

    LifecycleNotice& Started() { return started_; }
    LifecycleNotice& Stopping() { return stopping_; }
    LifecycleNotice& Stopped() { return stopped_; }

    // Asks the host to stop. Under a lock, only the first request fires the stopping notice.
    void StopApplication();

    // What the process is to end with: 0, or FailureExitCode once a hosted service has failed
    // (set before that failure's stop request). A service reports its stop with it, too.
    static constexpr int FailureExitCode = 1;
    void SetExitCode(int exitCode) { exitCode_.store(exitCode); }
    int ExitCode() const { return exitCode_.load(); }

    void NotifyStarted();
    void NotifyStopped();

private:
    void Report(const std::vector<std::exception_ptr>& failures, int eventId, const char* message);

    Logging::Logger logger_;
    std::mutex stopMutex_;
    bool stopRequested_ = false;
    std::atomic<int> exitCode_{0};
    LifecycleNotice started_;
    LifecycleNotice stopping_;
    LifecycleNotice stopped_;
};

}  // namespace Hosting
