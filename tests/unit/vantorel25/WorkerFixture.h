#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Worker.h"
#include "support/RecordingLog.h"
#include "support/ScriptedClient.h"
#include "support/TempDir.h"

namespace TestSupport {

// A worker on a temporary base directory, a scripted client, a recording log and a fixed clock.
struct WorkerFixture {
    static constexpr const char* Base = "https://dns.test";
    static inline const std::string CurrentIpUrl = "https://dns.test/api/Dns/current-ip";
    static inline const std::string DnsApiUrl = "https://dns.test/api/Dns";

    TempDir dir;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<Vantorel25::SharedHttpClient> holder;
    std::shared_ptr<Vantorel25::Worker> worker;
    std::function<Platform::LocalDateTime()> clock = [] {
        return Platform::LocalDateTime{2025, 1, 3, 9, 5, 0, 750};
    };

    explicit WorkerFixture(std::chrono::milliseconds passDelay = std::chrono::milliseconds(100),
                           std::string baseAddress = Base) {
        holder = std::make_shared<Vantorel25::SharedHttpClient>([c = client] { return c; });
        Vantorel25::WorkerSettings settings;
        settings.baseAddress = std::move(baseAddress);
        settings.passDelay = passDelay;
        settings.baseDirectory = dir.Path().string();
        settings.clock = [this] { return clock(); };
        settings.httpClient = holder;
        worker = std::make_shared<Vantorel25::Worker>(
            Logging::Logger(RecordingFactory(log), Vantorel25::Worker::Category),
            std::move(settings));
    }

    std::vector<Logging::LogEntry> Records() const { return log->Entries(); }
    std::vector<std::string> Messages() const { return log->Messages(); }
    std::size_t Count(const std::string& message) const {
        auto messages = Messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    const Logging::LogEntry* Find(const std::string& message) const {
        static thread_local std::vector<Logging::LogEntry> keep;
        keep = Records();
        auto found = std::find_if(keep.begin(), keep.end(),
                                  [&](const auto& e) { return e.message == message; });
        return found == keep.end() ? nullptr : &*found;
    }
    std::string UpdateLog() const { return dir.Read("UpdateLog.txt"); }
};

}  // namespace TestSupport
