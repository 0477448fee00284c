// A service program for the tests that drive the real service control manager: a host with the
// service lifetime and one small worker. Wine keeps no event log that could be read back, so the
// program appends what it logs and each automatic entry to a result file as well (each entry also
// goes to the real event log, and whether that write succeeded is recorded).
//
// Usage: service_probe <result file> [run|fail]
//   run   the worker logs a warning and runs until it is stopped
//   fail  the worker fails shortly after the start, so the host stops itself

#include <cstdio>
#include <mutex>
#include <string>

#include "async/Delay.h"
#include "hosting/BackgroundService.h"
#include "hosting/HostBuilder.h"
#include "logging/ErrorText.h"
#include "platform/ProcessExit.h"

namespace {

class ResultFile {
public:
    explicit ResultFile(std::string path) : path_(std::move(path)) {}
    void Append(const std::string& line) const {
        std::lock_guard lock(mutex_);
        if (std::FILE* file = std::fopen(path_.c_str(), "ab")) {
            std::fwrite(line.data(), 1, line.size(), file);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }

private:
    std::string path_;
    mutable std::mutex mutex_;
};

// One line per record: "log|<level>|<category>|<message>".
class ResultLog : public Logging::LogDestination {
public:
    explicit ResultLog(const ResultFile& file) : file_(file) {}
    std::string_view Name() const override { return "Probe"; }
    void Write(const Logging::LogEntry& entry) override {
        file_.Append("log|" + std::string(Logging::ShortLabel(entry.level)) + "|" + entry.category +
                     "|" + entry.message);
    }

private:
    const ResultFile& file_;
};

class ProbeWorker : public Hosting::BackgroundService {
public:
    ProbeWorker(Logging::Logger logger, bool fail) : logger_(std::move(logger)), fail_(fail) {}

protected:
    Async::Task<void> ExecuteAsync(std::stop_token token) override {
        auto self = shared_from_this();
        logger_.LogWarning("probe warning");
        if (fail_) {
            co_await Async::Delay(std::chrono::milliseconds(300), {});
            throw std::runtime_error("the probe worker broke");
        }
        try {
            co_await Async::Delay(std::chrono::minutes(5), token);
        } catch (const Async::OperationCanceledError&) {
        }
        logger_.LogInformation("probe stopping");
    }

private:
    Logging::Logger logger_;
    bool fail_;
};

const char* TypeName(Platform::EventLogEntryType type) {
    switch (type) {
        case Platform::EventLogEntryType::Warning:
            return "warning";
        case Platform::EventLogEntryType::Error:
            return "error";
        case Platform::EventLogEntryType::Information:
            break;
    }
    return "information";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: service_probe <result file> [run|fail]\n");
        return 2;
    }
    static const ResultFile result(argv[1]);
    bool fail = argc > 2 && std::string(argv[2]) == "fail";
    try {
        auto builder =
            Hosting::HostBuilder::CreateDefault({}, {"SERVICEPROBE_", "ServiceProbe-Console"});
        builder.AddLogDestination(std::make_shared<ResultLog>(result));
        builder.UseServiceLifetime();
        builder.UseServiceConnection(
            Platform::CreateServiceConnection, [](const Platform::EventLogEntry& entry) {
                result.Append("entry|" + entry.source + "|" + TypeName(entry.type) + "|" +
                              entry.text);
                try {
                    Platform::WriteEventLogEntry(entry);
                } catch (const std::exception& e) {
                    result.Append(std::string("entry-not-written|") + e.what());
                }
            });
        builder.ConfigureServices([fail](Hosting::ServiceCollection& services) {
            services.AddHostedService([fail](const Hosting::ServiceProvider& provider) {
                return std::make_shared<ProbeWorker>(provider.CreateLogger("Probe.Worker"), fail);
            });
        });
        auto host = builder.Build();
        host->Run();
        int exitCode = host->Lifetime().ExitCode();
        result.Append("exit|" + std::to_string(exitCode));
        Platform::EndProcess(exitCode);
    } catch (...) {
        result.Append("failed|" + Logging::DescribeError(std::current_exception()));
        Platform::EndProcess(1);
    }
}
