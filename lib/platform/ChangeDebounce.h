#pragma once

// Internal to the file-watch implementations: turns a burst of change notices into one report.

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace Platform {

class ChangeDebounce {
public:
    using Clock = std::chrono::steady_clock;

    ChangeDebounce(std::chrono::milliseconds quietSpell, std::chrono::milliseconds longestDelay)
        : quietSpell_(quietSpell), longestDelay_(longestDelay) {}

    // A relevant change was noticed now.
    void Notice() {
        auto now = Clock::now();
        if (!pending_) {
            pending_ = true;
            first_ = now;
        }
        due_ = std::min(now + quietSpell_, first_ + longestDelay_);
    }

    // When the pending changes are due to be told: no value when nothing is pending.
    std::optional<Clock::time_point> Due() const {
        if (!pending_) {
            return std::nullopt;
        }
        return due_;
    }

    // Reports the pending changes once they are due; nothing escapes the report.
    void ReportIfDue(const std::function<void()>& report) {
        if (!pending_ || Clock::now() < due_) {
            return;
        }
        pending_ = false;
        try {
            report();
        } catch (...) {
            // nothing may leave the waiting thread
        }
    }

private:
    std::chrono::milliseconds quietSpell_;
    std::chrono::milliseconds longestDelay_;
    bool pending_ = false;  // changes not yet told
    Clock::time_point first_{};
    Clock::time_point due_{};
};

}  // namespace Platform
