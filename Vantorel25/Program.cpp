#include "Program.h"

#include <cstdio>

#include "Worker.h"
#include "hosting/HostBuilder.h"
#include "logging/ErrorText.h"
#include "platform/ConsoleControl.h"
#include "platform/ProcessExit.h"
#include "platform/Terminal.h"

namespace Vantorel25 {

namespace {

// The prefix of the environment variables that feed the host settings.
constexpr const char* HostSettingsPrefix = "VANTOREL25_";
// The event-log source when the program runs in a console rather than as a service.
constexpr const char* ConsoleEventSource = "Vantorel25-Console";

}  // namespace

int Program::Main(std::vector<std::string> arguments) {
    auto builder = Hosting::HostBuilder::CreateDefault(std::move(arguments),
                                                       {HostSettingsPrefix, ConsoleEventSource});
    builder.UseServiceLifetime();
    builder.ConfigureServices([](Hosting::ServiceCollection& services) {
        services.AddHostedService([](const Hosting::ServiceProvider& provider) {
            WorkerSettings settings;
            settings.baseAddress =
                provider.Configuration().Get(WorkerSettings::BaseAddressKey).value_or("");
            return std::make_shared<Worker>(provider.CreateLogger(Worker::Category),
                                            std::move(settings));
        });
    });
    auto host = builder.Build();
    // The process ends soon after a stop request: a second Ctrl+C (or SIGTERM) from then on,
    // even once the host has given the events back, must not end it by their default action.
    host->Lifetime().Stopping().Attach([] { Platform::IgnoreConsoleControlFromNowOn(); });
    host->Run();
    return host->Lifetime().ExitCode();
}

}  // namespace Vantorel25

int main(int argc, char** argv) {
    // Console output may go to a pipe whose reader has gone: its writes fail, the service goes on.
    Platform::IgnoreBrokenPipes();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int exitCode = 0;
    try {
        exitCode = Vantorel25::Program::Main(std::move(arguments));
    } catch (...) {
        // Building or starting the host failed: say why and do not look like success.
        std::string text = Logging::DescribeError(std::current_exception());
        Platform::WriteConsoleText(stderr, "Vantorel25 failed: " + text + "\n");
        exitCode = 1;
    }
    Platform::EndProcess(exitCode);
}
