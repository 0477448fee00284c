#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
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

    // Asks the host to stop. Under a lock, only the first request fires the stopping notice. A
    // later request from another thread returns only once that notice's reactions have run and
    // their failures are logged: the host's own reaction wakes its stop, which must not end the
    // process while another thread is still running the others (their log lines would be lost).
    // A reaction that asks again, on the firing thread, returns at once.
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
    std::condition_variable stopNoticed_;
    bool stopRequested_ = false;
    bool stoppingDone_ = false;
    std::thread::id stoppingThread_;
    std::atomic<int> exitCode_{0};
    LifecycleNotice started_;
    LifecycleNotice stopping_;
    LifecycleNotice stopped_;
};

}  // namespace Hosting
