#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ServiceControl.h"

namespace TestSupport {

// Stands in for the service manager. Its connection runs a thread of its own that delivers what
// the test asks for (start, stop, shut-down, a failed connection), as the real connections do
// from their threads; the report Stopped ends the connection there.
class FakeServiceManager : public std::enable_shared_from_this<FakeServiceManager> {
public:
    using Status = Platform::ServiceStatus;

    // Connecting fails with this error instead of being made.
    std::optional<std::string> connectFailure;
    // The manager starts the service under this name as soon as the connection is made.
    std::optional<std::string> startAtOnce;
    // Reporting this status fails.
    std::optional<Status> failingReport;

    std::unique_ptr<Platform::ServiceConnection> Connect();

    void Start(std::string name) {
        Post([name](const Platform::ServiceControlHandlers& h) { h.start(name); });
    }
    void Stop() { Control(Platform::ServiceControlRequest::Stop); }
    void Shutdown() { Control(Platform::ServiceControlRequest::Shutdown); }
    // What the service answered to each stop and shut-down so far: true when it took the request,
    // false when it ignored it.
    std::vector<bool> Answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Waits until everything posted so far has been delivered.
    void Drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !delivering_; });
    }

    std::vector<Status> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    bool WaitForReport(Status status,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(reports_.begin(), reports_.end(), status) != reports_.end();
        });
    }
    bool Ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // The service-specific exit code of the report Stopped: 0 for an ordinary stop.
    std::optional<unsigned> StoppedExitCode() const {
        std::lock_guard lock(mutex_);
        return stoppedExitCode_;
    }

    // The entries the service wrote, and a writer that records them.
    std::vector<Platform::EventLogEntry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> EntryTexts() const {
        std::vector<std::string> texts;
        for (const auto& entry : Entries()) {
            texts.push_back(entry.text);
        }
        return texts;
    }
    std::function<void(const Platform::EventLogEntry&)> EntryWriter() {
        return [self = shared_from_this()](const Platform::EventLogEntry& entry) {
            std::lock_guard lock(self->mutex_);
            if (self->failEntries_) {
                throw std::runtime_error("the event log is unavailable");
            }
            self->entries_.push_back(entry);
        };
    }
    void FailEntries() {
        std::lock_guard lock(mutex_);
        failEntries_ = true;
    }

private:
    class Connection;
    friend class Connection;
    using Delivery = std::function<void(const Platform::ServiceControlHandlers&)>;

    void Control(Platform::ServiceControlRequest request) {
        Post([this, request](const Platform::ServiceControlHandlers& h) {
            bool taken = h.control(request);
            std::lock_guard lock(mutex_);
            answers_.push_back(taken);
        });
    }

    void Post(Delivery delivery) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(delivery));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Delivery> queue_;
    bool delivering_ = false;
    bool ended_ = false;
    bool quit_ = false;
    bool failEntries_ = false;
    std::vector<Status> reports_;
    std::optional<unsigned> stoppedExitCode_;
    std::vector<bool> answers_;
    std::vector<Platform::EventLogEntry> entries_;
};

class FakeServiceManager::Connection : public Platform::ServiceConnection {
public:
    explicit Connection(std::shared_ptr<FakeServiceManager> manager)
        : manager_(std::move(manager)) {}
    ~Connection() override {
        {
            std::lock_guard lock(manager_->mutex_);
            manager_->quit_ = true;
        }
        manager_->changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void Open(Platform::ServiceControlHandlers handlers) override {
        handlers_ = std::move(handlers);
        thread_ = std::thread([this] { Run(); });
    }

    void Report(Platform::ServiceStatus status, std::chrono::milliseconds,
                unsigned exitCode) override {
        auto& m = *manager_;
        {
            std::lock_guard lock(m.mutex_);
            if (m.failingReport == status) {
                throw std::runtime_error("the manager refused the report");
            }
            m.reports_.push_back(status);
            if (status == Platform::ServiceStatus::Stopped) {
                m.stoppedExitCode_ = exitCode;
            }
        }
        m.changed_.notify_all();
        if (status == Platform::ServiceStatus::Stopped) {
            m.Post([&m](const Platform::ServiceControlHandlers& h) {
                h.ended(nullptr);
                std::lock_guard lock(m.mutex_);
                m.ended_ = true;
            });
        }
    }

private:
    void Run() {
        auto& m = *manager_;
        if (m.connectFailure) {
            handlers_.ended(std::make_exception_ptr(std::runtime_error(*m.connectFailure)));
            std::lock_guard lock(m.mutex_);
            m.ended_ = true;
            return;
        }
        if (m.startAtOnce) {
            handlers_.start(*m.startAtOnce);
        }
        for (;;) {
            Delivery delivery;
            {
                std::unique_lock lock(m.mutex_);
                m.delivering_ = false;
                m.changed_.notify_all();
                m.changed_.wait(lock, [&] { return m.quit_ || !m.queue_.empty(); });
                if (m.queue_.empty()) {
                    return;
                }
                delivery = std::move(m.queue_.front());
                m.queue_.pop_front();
                m.delivering_ = true;
            }
            delivery(handlers_);
        }
    }

    std::shared_ptr<FakeServiceManager> manager_;
    Platform::ServiceControlHandlers handlers_;
    std::thread thread_;
};

inline std::unique_ptr<Platform::ServiceConnection> FakeServiceManager::Connect() {
    return std::make_unique<Connection>(shared_from_this());
}

}  // namespace TestSupport
