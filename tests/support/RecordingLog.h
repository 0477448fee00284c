#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogDestination.h"
#include "logging/Logger.h"

namespace TestSupport {

// A log destination that keeps every record it receives, for assertions.
class RecordingLog : public Logging::LogDestination {
public:
    explicit RecordingLog(std::string name = "Console") : name_(std::move(name)) {}

    std::string_view Name() const override { return name_; }
    void Write(const Logging::LogEntry& entry) override {
        {
            std::lock_guard lock(mutex_);
            if (failNext_) {
                failNext_ = false;
                throw std::runtime_error("the log destination failed");
            }
            entries_.push_back(entry);
        }
        changed_.notify_all();
    }

    std::vector<Logging::LogEntry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const auto& entry : Entries()) {
            messages.push_back(entry.message);
        }
        return messages;
    }
    // Waits until a record satisfies the predicate (or the time-out passes). The predicate runs
    // under the recorder's lock: it must not call back into the recorder.
    bool WaitFor(const std::function<bool(const Logging::LogEntry&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::any_of(entries_.begin(), entries_.end(), predicate);
        });
    }
    // Waits until the message has been written at least `times` times.
    bool WaitForCount(const std::string& message, std::size_t times,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(
                       std::count_if(entries_.begin(), entries_.end(),
                                     [&](const auto& e) { return e.message == message; })) >= times;
        });
    }
    bool WaitForMessage(const std::string& message,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return WaitFor([&](const Logging::LogEntry& e) { return e.message == message; }, timeout);
    }
    // Makes the next Write fail, as a destination that cannot write.
    void FailNextWrite() {
        std::lock_guard lock(mutex_);
        failNext_ = true;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Logging::LogEntry> entries_;
    bool failNext_ = false;
};

// Polls a condition that no record announces, until it holds or the time-out passes.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A logger factory that writes everything (trace and above) to one recorder.
inline std::shared_ptr<Logging::LoggerFactory> RecordingFactory(
    const std::shared_ptr<RecordingLog>& log) {
    auto factory = std::make_shared<Logging::LoggerFactory>();
    factory->SetRules(
        Logging::FilterRules({{std::nullopt, std::nullopt, Logging::LogLevel::Trace}}));
    factory->AddDestination(log);
    return factory;
}

}  // namespace TestSupport
