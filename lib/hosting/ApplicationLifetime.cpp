/*
 * Runs the reactions to the host's start, stopping and end, each set at most once. Firing a notice
 * marks it and takes its reactions under the lock, then runs them with the lock released, so they
 * may use the same notice. Their exceptions are collected and logged as critical instead of
 * reaching whoever fired.
 */
#include "hosting/ApplicationLifetime.h"

namespace Hosting {

void LifecycleNotice::Attach(Reaction reaction) {
    {
        std::lock_guard lock(mutex_);
        if (!fired_) {
            reactions_.push_back(std::move(reaction));
            return;
        }
    }
    // Without the lock, on the attaching thread: what it throws goes to the caller of Attach, not
    // into Fire's list.
    reaction();
}

bool LifecycleNotice::HasFired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

std::vector<std::exception_ptr> LifecycleNotice::Fire() {
    std::vector<Reaction> reactions;
    {
        std::lock_guard lock(mutex_);
        if (fired_) {
            return {};
        }
        // Marked in the same locked step as the swap, so that a reaction attached meanwhile is
        // either in the list or run by Attach, never both or neither.
        fired_ = true;
        reactions.swap(reactions_);
    }
    std::vector<std::exception_ptr> failures;
    for (auto& reaction : reactions) {
        try {
            reaction();
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
    return failures;
}

ApplicationLifetime::ApplicationLifetime(Logging::Logger logger) : logger_(std::move(logger)) {}

void ApplicationLifetime::Report(const std::vector<std::exception_ptr>& failures, int eventId,
                                 const char* message) {
    for (const auto& failure : failures) {
        logger_.Log(Logging::LogLevel::Critical, eventId, message, {}, failure);
    }
}

void ApplicationLifetime::StopApplication() {
    {
        std::unique_lock lock(stopMutex_);
        if (stopRequested_) {
            if (stoppingThread_ != std::this_thread::get_id()) {
                stopNoticed_.wait(lock, [this] { return stoppingDone_; });
            }
            return;
        }
        stopRequested_ = true;
        stoppingThread_ = std::this_thread::get_id();
    }
    // No lock is held here, since a reaction may call StopApplication again.
    Report(stopping_.Fire(), 7, "An error occurred stopping the application");
    {
        std::lock_guard lock(stopMutex_);
        stoppingDone_ = true;
    }
    stopNoticed_.notify_all();
}

void ApplicationLifetime::NotifyStarted() {
    Report(started_.Fire(), 6, "An error occurred starting the application");
}

void ApplicationLifetime::NotifyStopped() {
    Report(stopped_.Fire(), 8, "An error occurred stopping the application");
}

}  // namespace Hosting
