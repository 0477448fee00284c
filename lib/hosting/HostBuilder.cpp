#include "hosting/HostBuilder.h"

#include <stdexcept>

#include "hosting/ConsoleLifetime.h"
#include "hosting/ServiceDetection.h"
#include "logging/ConsoleDestination.h"
#include "logging/EventLogDestination.h"
#include "platform/ProcessInfo.h"
#include "platform/SharedFile.h"
#include "platform/UserSettingsDirectory.h"
#include "settings/JsonFileSource.h"
#include "settings/UserSecrets.h"
#include "text/Ascii.h"

namespace Hosting {

namespace {

constexpr std::string_view EventLogDestinationName = Logging::EventLogDestination::DestinationName;

constexpr const char* ReloadOnChangeKey = "hostBuilder:reloadConfigOnChange";
constexpr const char* SecretsEnvironmentName = "Development";

constexpr int SettingsFileKeptEventId = 12;
constexpr const char* SettingsFileKeptMessage =
    "A settings file could not be read again after a change; its previous values stay.";
constexpr int LogFiltersKeptEventId = 13;
constexpr const char* LogFiltersKeptMessage =
    "The \"Logging\" section is not valid after a settings change; the previous log filters stay.";
constexpr int NotWatchedEventId = 14;
constexpr const char* NotWatchedMessage = "The settings files are not watched for changes.";

std::vector<std::string> SplitKey(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = key.find(':', start);
        parts.emplace_back(key.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

std::string ResolveContentRoot(const Settings::Configuration& hostSettings) {
    auto configured = hostSettings.Get("contentRoot");
    if (!configured || configured->empty()) {
        return Platform::ExecutableDirectory();
    }
    if (Platform::IsRootedPath(*configured)) {
        return *configured;
    }
    return Platform::ExecutableDirectory() + *configured;
}

HostOptions ReadHostOptions(const Settings::Configuration& appSettings) {
    HostOptions options;
    if (auto text = appSettings.Get("shutdownTimeoutSeconds")) {
        if (auto seconds = Settings::ParseWholeSeconds(*text)) {
            options.shutdownTimeout = std::chrono::seconds(*seconds);
        }
    }
    if (auto text = appSettings.Get("startupTimeoutSeconds")) {
        if (auto seconds = Settings::ParseWholeSeconds(*text)) {
            options.startupTimeout = std::chrono::seconds(*seconds);
        }
    }
    return options;
}

// From then on the log filters follow the files. A file or a "Logging" section that has become
// invalid keeps what was there, so a careless edit cannot stop or silence the service.
void WatchSettingsFiles(Settings::Configuration& appSettings,
                        std::vector<std::shared_ptr<Settings::JsonFileSource>> files,
                        const std::shared_ptr<Logging::LoggerFactory>& loggerFactory) {
    Logging::Logger logger(loggerFactory, Host::Category);
    try {
        appSettings.WatchFiles(
            std::move(files),
            [loggerFactory, logger](const Settings::Configuration& settings,
                                    const std::vector<std::exception_ptr>& failures) {
                std::exception_ptr rulesFailure;
                try {
                    loggerFactory->SetRules(BuildFilterRules(settings));
                } catch (...) {
                    rulesFailure = std::current_exception();
                }
                for (const auto& failure : failures) {
                    logger.Log(Logging::LogLevel::Warning, SettingsFileKeptEventId,
                               SettingsFileKeptMessage, {}, failure);
                }
                if (rulesFailure) {
                    logger.Log(Logging::LogLevel::Warning, LogFiltersKeptEventId,
                               LogFiltersKeptMessage, {}, rulesFailure);
                }
            });
    } catch (const std::exception&) {
        // The settings were read; only their later changes go unseen.
        logger.Log(Logging::LogLevel::Warning, NotWatchedEventId, NotWatchedMessage, {},
                   std::current_exception());
    }
}

// An error entry with the failure attached, straight to each event-log destination (see
// HostBuilder::BuildFailedEventId). Reporting never replaces the failure itself.
void WriteFailureToEventLog(
    const std::vector<std::shared_ptr<Logging::LogDestination>>& destinations,
    const std::string& applicationName, int eventId, const char* message,
    const std::exception_ptr& failure) {
    Logging::LogEntry entry;
    entry.level = Logging::LogLevel::Error;
    entry.category = Host::Category;
    entry.eventId = eventId;
    entry.messageTemplate = message;
    entry.message = message;
    entry.error = failure;
    for (const auto& destination : destinations) {
        if (auto eventLog = std::dynamic_pointer_cast<Logging::EventLogDestination>(destination)) {
            try {
                eventLog->UseApplicationSource(applicationName);
                eventLog->Write(entry);
            } catch (...) {
            }
        }
    }
}

}  // namespace

Logging::FilterRules BuildFilterRules(const Settings::Configuration& configuration) {
    std::vector<Logging::FilterRule> rules;
    // Only warnings and above reach the event log, unless "Logging" says otherwise for it.
    rules.push_back({std::string(EventLogDestinationName), std::nullopt, Logging::LogLevel::Warning});
    for (const auto& [key, value] : configuration.Section("Logging")) {
        auto parts = SplitKey(key);  // Logging:LogLevel:<category> or Logging:<dest>:LogLevel:<category>
        std::optional<std::string> destination;
        std::size_t levelIndex = 1;
        if (parts.size() >= 3 && !Settings::KeysEqual(parts[1], "LogLevel")) {
            destination = parts[1];
            levelIndex = 2;
        }
        if (parts.size() != levelIndex + 2 || !Settings::KeysEqual(parts[levelIndex], "LogLevel")) {
            continue;
        }
        std::optional<std::string> category = parts[levelIndex + 1];
        if (Settings::KeysEqual(*category, "Default")) {
            category.reset();
        } else if (category->find('*') != category->rfind('*')) {
            throw std::invalid_argument("Only one wildcard character is allowed in category name.");
        }
        rules.push_back({destination, category, Logging::ParseLogLevel(value)});
    }
    return Logging::FilterRules(std::move(rules));
}

HostBuilder HostBuilder::CreateDefault(std::vector<std::string> arguments) {
    HostBuilder builder;
    builder.arguments_ = std::move(arguments);
    builder.destinations_.push_back(std::make_shared<Logging::ConsoleDestination>());
    builder.destinations_.push_back(std::make_shared<Logging::EventLogDestination>());
    return builder;
}

HostBuilder& HostBuilder::UseServiceLifetime() {
    useServiceLifetime_ = true;
    runsAsService_ = IsRunningAsService();
    return *this;
}

HostBuilder& HostBuilder::ConfigureServices(std::function<void(ServiceCollection&)> configure) {
    configureServices_.push_back(std::move(configure));
    return *this;
}

HostBuilder& HostBuilder::AddHostSettings(std::shared_ptr<const Settings::Source> source) {
    extraHostSettings_.push_back(std::move(source));
    return *this;
}

HostBuilder& HostBuilder::AddAppSettings(std::shared_ptr<const Settings::Source> source) {
    extraAppSettings_.push_back(std::move(source));
    return *this;
}

HostBuilder& HostBuilder::AddLogDestination(std::shared_ptr<Logging::LogDestination> destination) {
    destinations_.push_back(std::move(destination));
    return *this;
}

HostBuilder& HostBuilder::ClearLogDestinations() {
    destinations_.clear();
    return *this;
}

HostBuilder& HostBuilder::UseUserSettingsDirectory(std::string directory) {
    userSettingsDirectory_ = std::move(directory);
    return *this;
}

HostBuilder& HostBuilder::UseServiceConnection(ServiceLifetime::ConnectionFactory connect,
                                               ServiceLifetime::EntryWriter entries) {
    connect_ = std::move(connect);
    serviceEntries_ = std::move(entries);
    return *this;
}

std::unique_ptr<Host> HostBuilder::Build() {
    std::string applicationName = Platform::ExecutableName();  // until the settings tell
    try {
        return BuildHost(applicationName);
    } catch (...) {
        if (CountsAsService()) {
            WriteFailureToEventLog(destinations_, applicationName, BuildFailedEventId,
                                   BuildFailedMessage, std::current_exception());
        }
        throw;
    }
}

std::unique_ptr<Host> HostBuilder::BuildHost(std::string& applicationName) {
    // Host settings: the content-root default, the prefixed environment, the command line.
    auto hostSettings = std::make_shared<Settings::Configuration>();
    std::string currentDirectory = Platform::CurrentDirectory();
    if (!Platform::SamePath(currentDirectory, Platform::SystemDirectory())) {
        hostSettings->Add(std::make_shared<Settings::MemorySource>(
            Settings::KeyValues{{"contentRoot", currentDirectory}}));
    }
    hostSettings->Add(std::make_shared<Settings::EnvironmentSource>(HostPrefix));
    std::shared_ptr<Settings::CommandLineSource> commandLine;
    if (!arguments_.empty()) {
        commandLine = std::make_shared<Settings::CommandLineSource>(arguments_);
        hostSettings->Add(commandLine);
    }
    for (const auto& source : extraHostSettings_) {
        hostSettings->Add(source);
    }

    // The environment.
    HostEnvironment environment;
    environment.environmentName = hostSettings->Get("environment").value_or("Production");
    if (environment.environmentName.empty()) {
        environment.environmentName = "Production";
    }
    environment.applicationName = hostSettings->Get("applicationName").value_or(Platform::ExecutableName());
    applicationName = environment.applicationName;
    environment.contentRootPath = ResolveContentRoot(*hostSettings);

    // Application settings: the host settings, the two files, in development the user's secrets,
    // all of the environment, the command line.
    auto appSettings = std::make_shared<Settings::Configuration>();
    appSettings->Add(std::make_shared<Settings::ConfigurationSource>(hostSettings));
    std::vector<std::shared_ptr<Settings::JsonFileSource>> settingsFiles = {
        std::make_shared<Settings::JsonFileSource>(
            Platform::JoinPath(environment.contentRootPath, "appsettings.json")),
        std::make_shared<Settings::JsonFileSource>(Platform::JoinPath(
            environment.contentRootPath, "appsettings." + environment.environmentName + ".json")),
    };
    for (const auto& file : settingsFiles) {
        appSettings->Add(file);
    }
    if (Text::EqualsIgnoreAsciiCase(environment.environmentName, SecretsEnvironmentName)) {
        auto userDirectory =
            userSettingsDirectory_ ? userSettingsDirectory_ : Platform::UserSettingsDirectory();
        if (auto secrets = userDirectory ? Settings::UserSecretsPath(*userDirectory,
                                                                     environment.applicationName)
                                         : std::nullopt) {
            appSettings->Add(std::make_shared<Settings::JsonFileSource>(*secrets));
        }
    }
    appSettings->Add(std::make_shared<Settings::EnvironmentSource>());
    if (commandLine) {
        appSettings->Add(commandLine);
    }
    for (const auto& source : extraAppSettings_) {
        appSettings->Add(source);
    }

    // The container: host options, logging, the lifetime, the program's services.
    HostOptions options = ReadHostOptions(*appSettings);
    bool asService = CountsAsService();
    auto loggerFactory = std::make_shared<Logging::LoggerFactory>();
    loggerFactory->SetRules(BuildFilterRules(*appSettings));
    for (const auto& destination : destinations_) {
        auto eventLog = std::dynamic_pointer_cast<Logging::EventLogDestination>(destination);
        if (eventLog && asService) {
            eventLog->UseApplicationSource(environment.applicationName);
        }
        loggerFactory->AddDestination(destination);
    }
    bool watched =
        Settings::ParseBool(hostSettings->Get(ReloadOnChangeKey).value_or("")).value_or(true);
    if (watched) {
        WatchSettingsFiles(*appSettings, std::move(settingsFiles), loggerFactory);
    }
    auto provider = std::make_unique<ServiceProvider>(appSettings, loggerFactory, environment, options);

    ServiceCollection registrations;
    for (const auto& configure : configureServices_) {
        configure(registrations);
    }

    Logging::Logger lifetimeLogger = provider->CreateLogger(ConsoleLifetime::Category);
    ServiceLifetime::ConnectionFactory connect =
        connect_ ? connect_ : ServiceLifetime::ConnectionFactory(Platform::CreateServiceConnection);
    Host::LifetimeFactory lifetimeFactory =
        [asService, environment, options, lifetimeLogger, connect, entries = serviceEntries_](
            ApplicationLifetime& application) -> std::unique_ptr<HostLifetime> {
        if (asService) {
            return std::make_unique<ServiceLifetime>(application, environment, options,
                                                     lifetimeLogger, connect(), entries);
        }
        return std::make_unique<ConsoleLifetime>(application, environment, options, lifetimeLogger);
    };
    Host::StartFailureReport reportStartFailure;
    if (asService) {
        reportStartFailure = [destinations = destinations_, name = environment.applicationName](
                                 const std::exception_ptr& failure) {
            WriteFailureToEventLog(destinations, name, StartFailedEventId, StartFailedMessage,
                                   failure);
        };
    }
    auto host = std::make_unique<Host>(std::move(provider), std::move(registrations),
                                       std::move(lifetimeFactory), std::move(reportStartFailure));
    if (watched) {
        // The watch ends as soon as the stop begins, so that the system's teardown of it runs
        // beside the stop rather than between its end and the process's.
        host->Lifetime().Stopping().Attach([settings = std::weak_ptr(appSettings)] {
            if (auto live = settings.lock()) {
                live->StopWatching();
            }
        });
    }
    return host;
}

ServiceProvider::ServiceProvider(std::shared_ptr<const Settings::Configuration> configuration,
                                 std::shared_ptr<Logging::LoggerFactory> loggerFactory,
                                 HostEnvironment environment, HostOptions options)
    : configuration_(std::move(configuration)),
      loggerFactory_(std::move(loggerFactory)),
      environment_(std::move(environment)),
      options_(options) {}

Logging::Logger ServiceProvider::CreateLogger(std::string category) const {
    return Logging::Logger(loggerFactory_, std::move(category));
}

}  // namespace Hosting
