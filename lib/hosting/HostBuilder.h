#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosting/Host.h"
#include "hosting/ServiceLifetime.h"
#include "logging/Logger.h"
#include "settings/Configuration.h"

namespace Hosting {

// Builds a host in the order the program asks for: defaults, the service lifetime, the
// program's registrations, then Build.
class HostBuilder {
public:
    // What makes the host the program's own; the program gives them.
    struct ProgramNames {
        // The prefix of the environment variables that feed the host settings, such as "APP_".
        std::string hostSettingsPrefix;
        // The event-log source of a process that does not run as a service.
        std::string consoleEventSource;
    };

    // A builder with the host's defaults applied with these command-line arguments: the two
    // settings lists, the console and event-log destinations with the event-log default rule and
    // the "Logging" rules, the service container.
    static HostBuilder CreateDefault(std::vector<std::string> arguments, ProgramNames names);

    // Decides once for the process whether it runs as a service; if so the service lifetime
    // takes the console lifetime's place and the event log takes the application name as source.
    HostBuilder& UseServiceLifetime();
    HostBuilder& ConfigureServices(std::function<void(ServiceCollection&)> configure);

    // Seams for tests: extra settings sources after the defaults, and log destinations.
    HostBuilder& AddHostSettings(std::shared_ptr<const Settings::Source> source);
    HostBuilder& AddAppSettings(std::shared_ptr<const Settings::Source> source);
    HostBuilder& AddLogDestination(std::shared_ptr<Logging::LogDestination> destination);
    HostBuilder& ClearLogDestinations();
    // Seam for tests: the folder that holds the user's per-application settings folders, where
    // the environment "Development" finds the store of secret settings (by default the
    // platform's, Platform::UserSettingsDirectory).
    HostBuilder& UseUserSettingsDirectory(std::string directory);
    // Seam for tests: with UseServiceLifetime, the process counts as a service connected through
    // this factory, and the service's own entries go to this writer.
    HostBuilder& UseServiceConnection(ServiceLifetime::ConnectionFactory connect,
                                      ServiceLifetime::EntryWriter entries);

    // A process that counts as a service has no console that anyone reads: when building or
    // starting its host fails, the failure also goes to the event-log destinations as an error
    // entry under the application name (the program's own name when the failure came before the
    // host settings gave one), whatever the log filters say (they may be what failed).
    static constexpr int BuildFailedEventId = 15;
    static constexpr const char* BuildFailedMessage = "Building the host failed.";
    static constexpr int StartFailedEventId = 16;
    static constexpr const char* StartFailedMessage = "Starting the host failed.";

    std::unique_ptr<Host> Build();

private:
    // The steps of Build, in order; each defined with what it makes.
    struct HostSettings;
    struct AppSettings;
    std::unique_ptr<Host> BuildHost(std::string& applicationName);
    HostSettings BuildHostSettings() const;
    AppSettings BuildAppSettings(const HostSettings& host,
                                 const HostEnvironment& environment) const;
    std::shared_ptr<Logging::LoggerFactory> BuildLogging(const HostSettings& host, AppSettings& app,
                                                         const HostEnvironment& environment) const;
    Host::LifetimeFactory BuildLifetime(const ServiceProvider& provider) const;
    Host::StartFailureReport BuildStartFailureReport(const HostEnvironment& environment) const;
    bool CountsAsService() const { return useServiceLifetime_ && (runsAsService_ || connect_); }

    std::vector<std::string> arguments_;
    std::string hostSettingsPrefix_;
    std::vector<std::shared_ptr<const Settings::Source>> extraHostSettings_;
    std::vector<std::shared_ptr<const Settings::Source>> extraAppSettings_;
    std::vector<std::shared_ptr<Logging::LogDestination>> destinations_;
    std::optional<std::string> userSettingsDirectory_;
    std::vector<std::function<void(ServiceCollection&)>> configureServices_;
    bool useServiceLifetime_ = false;
    bool runsAsService_ = false;
    ServiceLifetime::ConnectionFactory connect_;
    ServiceLifetime::EntryWriter serviceEntries_ = Platform::WriteEventLogEntry;
};

}  // namespace Hosting
