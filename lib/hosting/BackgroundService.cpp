#include "hosting/BackgroundService.h"

#include "async/WhenCompletedOrStopped.h"

namespace Hosting {

BackgroundService::~BackgroundService() = default;

std::optional<Async::Task<void>> BackgroundService::ExecuteTask() const {
    std::lock_guard lock(mutex_);
    return executeTask_;
}

Async::Task<void> BackgroundService::StartAsync(std::stop_token startToken) {
    std::stop_token stoppingToken;
    {
        std::lock_guard lock(mutex_);
        stoppingSource_ = std::make_unique<Async::LinkedStopSource>(startToken);
        stoppingToken = stoppingSource_->Token();
    }
    // ExecuteAsync runs on this thread up to its first wait; it must not hold our lock then.
    Async::Task<void> running = ExecuteAsync(stoppingToken);
    // It has ended by now only if it ended without reaching a wait. Once it waited for another
    // thread, its end, however soon, is the end of a running task, for the host's watch: decided
    // so, and not by whether that thread has got there yet, one input always gives one outcome.
    bool endedAtOnce = running.CompletedSynchronously();
    {
        std::lock_guard lock(mutex_);
        executeTask_ = running;
    }
    if (endedAtOnce) {
        return running;
    }
    return Async::CompletedTask();
}

Async::Task<void> BackgroundService::StopAsync(std::stop_token stopToken) {
    std::optional<Async::Task<void>> running;
    Async::LinkedStopSource* stopping = nullptr;
    {
        std::lock_guard lock(mutex_);
        running = executeTask_;
        stopping = stoppingSource_.get();
    }
    if (!running) {
        co_return;  // never started
    }
    // Reactions to the cancellation run on this thread; none of them may need our lock.
    stopping->RequestStop();
    co_await Async::WhenCompletedOrStopped(*running, stopToken);
}

void BackgroundService::Release() {
    Async::LinkedStopSource* stopping = nullptr;
    {
        std::lock_guard lock(mutex_);
        stopping = stoppingSource_.get();
    }
    if (stopping != nullptr) {
        stopping->RequestStop();
    }
}

}  // namespace Hosting
