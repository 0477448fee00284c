#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "async/Cancellation.h"
#include "async/Task.h"
#include "hosting/HostedService.h"

namespace Hosting {

// A hosted service whose one long-running operation, ExecuteAsync, runs from the start until its
// stopping token fires. Derived classes must be owned by a std::shared_ptr.
class BackgroundService : public HostedService,
                          public std::enable_shared_from_this<BackgroundService> {
public:
    ~BackgroundService() override;

    // The running task; no value before the start.
    virtual std::optional<Async::Task<void>> ExecuteTask() const;

protected:
    virtual Async::Task<void> ExecuteAsync(std::stop_token stoppingToken) = 0;

public:
    // Makes the stopping token (linked to the start token) and calls ExecuteAsync at once on
    // this thread. When it ended before its first wait, its handle is returned so that a failure
    // reaches the start; otherwise an already completed handle, and whatever comes of the
    // running task (even at once, by another thread) is for the host's watch.
    Async::Task<void> StartAsync(std::stop_token startToken) override;
    // Cancels the stopping token and waits until the running task has ended or the stop token
    // fires. It raises nothing for the running task's outcome.
    Async::Task<void> StopAsync(std::stop_token stopToken) override;
    // Cancels the stopping token if there is one.
    void Release() override;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Async::LinkedStopSource> stoppingSource_;
    std::optional<Async::Task<void>> executeTask_;
};

}  // namespace Hosting
