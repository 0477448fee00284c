/*
 * Gathers settings, logging, services and a lifetime, and turns them into a Host. The fluent calls
 * mostly store their input in the builder; the settings are read and the parts put together once
 * Build runs. BuildHost then goes in a fixed order, because each step feeds the next: host
 * settings give the environment and content root, these locate the application's settings files,
 * and those settings give the time-outs and log filters. CountsAsService decides in several steps
 * between service and console behaviour. The finished host and its callbacks hold copies or shared
 * pointers, so they don't depend on the builder staying alive.
 */
#include "hosting/HostBuilder.h"

#include "hosting/ConsoleLifetime.h"
#include "hosting/LoggingSection.h"
#include "hosting/ServiceDetection.h"
#include "logging/ConsoleDestination.h"
#include "logging/EventLogDestination.h"
#include "platform/Path.h"
#include "platform/ProcessInfo.h"
#include "platform/UserSettingsDirectory.h"
#include "settings/JsonFileSource.h"
#include "settings/UserSecrets.h"
#include "text/Ascii.h"

namespace Hosting {

namespace {

// Looked up in the host settings, which don't include the settings files, so an entry in
// appsettings.json has no effect on it.
constexpr const char* ReloadOnChangeKey = "hostBuilder:reloadConfigOnChange";
constexpr const char* SecretsEnvironmentName = "Development";

// These ids are logged under Host::Category, next to the ids Host.cpp uses and the two failure ids
// in HostBuilder.h; a new one must differ from all of them.
constexpr int SettingsFileKeptEventId = 12;
constexpr const char* SettingsFileKeptMessage =
    "A settings file could not be read again after a change; its previous values stay.";
constexpr int LogFiltersKeptEventId = 13;
constexpr const char* LogFiltersKeptMessage =
    "The \"Logging\" section is not valid after a settings change; the previous log filters stay.";
constexpr int NotWatchedEventId = 14;
constexpr const char* NotWatchedMessage = "The settings files are not watched for changes.";

// A missing or empty value gives the executable's directory, a rooted path is taken as it is, and
// a relative one counts from the executable's directory rather than the current one.
std::string ResolveContentRoot(const Settings::Configuration& hostSettings) {
    auto configured = hostSettings.Get("contentRoot");
    if (!configured || configured->empty()) {
        return Platform::ExecutableDirectory();
    }
    if (Platform::IsRootedPath(*configured)) {
        return *configured;
    }
    // Plain concatenation adds no separator, so this relies on the directory ending in one:
    // "C:\app\" and "data" give "C:\app\data".
    return Platform::ExecutableDirectory() + *configured;
}

// The environment's names; its content root follows.
HostEnvironment ReadEnvironmentNames(const Settings::Configuration& hostSettings) {
    HostEnvironment environment;
    environment.environmentName = hostSettings.Get("environment").value_or("Production");
    // value_or covers a missing key only. A key that is set but empty would otherwise lead to the
    // file name "appsettings..json" in BuildAppSettings.
    if (environment.environmentName.empty()) {
        environment.environmentName = "Production";
    }
    environment.applicationName =
        hostSettings.Get("applicationName").value_or(Platform::ExecutableName());
    return environment;
}

// Takes the application settings, so the settings files can set both time-outs. A missing value,
// or one ParseWholeSeconds can't read, leaves the default of HostOptions. The result is a
// snapshot: a later change to the files doesn't alter a built host's time-outs.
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
        // The callback runs after this function has returned, so it holds its own logger and a
        // share of the factory.
        appSettings.WatchFiles(
            std::move(files),
            [loggerFactory, logger](const Settings::Configuration& settings,
                                    const std::vector<std::exception_ptr>& failures) {
                // Held back until the new rules have been tried, so that a bad section doesn't
                // keep the file failures below from being logged, and no exception from it leaves
                // the callback.
                std::exception_ptr rulesFailure;
                try {
                    // BuildFilterRules runs before SetRules is entered; when it throws, the
                    // factory still has its previous rules.
                    loggerFactory->SetRules(BuildFilterRules(settings));
                } catch (...) {
                    rulesFailure = std::current_exception();
                }
                // One warning for each failed file, all with the same id and text; the attached
                // failure is what tells them apart.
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
    // Filled in by hand because the entry bypasses the logger and its filters. The text has no
    // placeholders, so template and message are the same.
    Logging::LogEntry entry;
    entry.level = Logging::LogLevel::Error;
    entry.category = Host::Category;
    entry.eventId = eventId;
    entry.messageTemplate = message;
    entry.message = message;
    entry.error = failure;
    for (const auto& destination : destinations) {
        if (auto eventLog = std::dynamic_pointer_cast<Logging::EventLogDestination>(destination)) {
            // Caught for each destination separately, so one that fails doesn't keep the next from
            // getting the entry.
            try {
                // Set here as well as in BuildLogging, since the build may have failed before that
                // step was reached.
                eventLog->UseApplicationSource(applicationName);
                eventLog->Write(entry);
            } catch (...) {
            }
        }
    }
}

// Whether the settings files are watched ("hostBuilder:reloadConfigOnChange", on unless false).
bool ReloadsOnChange(const Settings::Configuration& hostSettings) {
    // The inner fallback covers a missing key, the outer one a text that ParseBool gives no value
    // for. BuildLogging and BuildHost both ask this of the same host settings, so starting the
    // watch and arranging its end go together.
    return Settings::ParseBool(hostSettings.Get(ReloadOnChangeKey).value_or("")).value_or(true);
}

}  // namespace

// Reads no settings yet: it keeps the arguments and makes the two destinations, so whatever is
// called on the builder before Build still counts. The event log begins with the console source;
// BuildLogging replaces it when the process counts as a service.
HostBuilder HostBuilder::CreateDefault(std::vector<std::string> arguments, ProgramNames names) {
    HostBuilder builder;
    builder.arguments_ = std::move(arguments);
    builder.hostSettingsPrefix_ = std::move(names.hostSettingsPrefix);
    builder.destinations_.push_back(std::make_shared<Logging::ConsoleDestination>());
    builder.destinations_.push_back(
        std::make_shared<Logging::EventLogDestination>(std::move(names.consoleEventSource)));
    return builder;
}

HostBuilder& HostBuilder::UseServiceLifetime() {
    useServiceLifetime_ = true;
    // The answer is stored, so the later steps of Build all work from the same one.
    runsAsService_ = IsRunningAsService();
    return *this;
}

// The callbacks run during Build in the order they were added, once settings and logging are
// ready.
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

// Removes the event log too. Unless another event-log destination is added afterwards, a service's
// failed build or start leaves no entry through WriteFailureToEventLog.
HostBuilder& HostBuilder::ClearLogDestinations() {
    destinations_.clear();
    return *this;
}

HostBuilder& HostBuilder::UseUserSettingsDirectory(std::string directory) {
    userSettingsDirectory_ = std::move(directory);
    return *this;
}

// May come before or after UseServiceLifetime, because CountsAsService combines the two when
// asked; without UseServiceLifetime the connection has no effect.
HostBuilder& HostBuilder::UseServiceConnection(ServiceLifetime::ConnectionFactory connect,
                                               ServiceLifetime::EntryWriter entries) {
    connect_ = std::move(connect);
    serviceEntries_ = std::move(entries);
    return *this;
}

std::unique_ptr<Host> HostBuilder::Build() {
    std::string applicationName = Platform::ExecutableName();  // until the settings tell
    try {
        // Passed by reference: BuildHost overwrites the name as soon as the host settings are
        // read, so the handler below reports under the best name known when the failure came.
        return BuildHost(applicationName);
    } catch (...) {
        if (CountsAsService()) {
            WriteFailureToEventLog(destinations_, applicationName, BuildFailedEventId,
                                   BuildFailedMessage, std::current_exception());
        }
        throw;
    }
}

// The host settings: the content-root default, the prefixed environment, the command line.
struct HostBuilder::HostSettings {
    // Shared because the application settings take this configuration in as their first source.
    std::shared_ptr<Settings::Configuration> settings = std::make_shared<Settings::Configuration>();
    // None without arguments; the application settings take it again.
    std::shared_ptr<Settings::CommandLineSource> commandLine;
};

// The application settings: the host settings, the two files, in development the user's secrets,
// all of the environment, the command line.
struct HostBuilder::AppSettings {
    std::shared_ptr<Settings::Configuration> settings = std::make_shared<Settings::Configuration>();
    // The two files, watched once logging can report on them.
    std::vector<std::shared_ptr<Settings::JsonFileSource>> files;
};

// The environment's names and content root must be known before BuildAppSettings, which makes the
// file paths from them, and logging needs the application settings for its filters.
std::unique_ptr<Host> HostBuilder::BuildHost(std::string& applicationName) {
    HostSettings host = BuildHostSettings();
    HostEnvironment environment = ReadEnvironmentNames(*host.settings);
    applicationName = environment.applicationName;
    environment.contentRootPath = ResolveContentRoot(*host.settings);
    AppSettings app = BuildAppSettings(host, environment);
    HostOptions options = ReadHostOptions(*app.settings);
    auto loggerFactory = BuildLogging(host, app, environment);
    auto provider = std::make_unique<ServiceProvider>(app.settings, std::move(loggerFactory),
                                                      environment, options);
    ServiceCollection registrations;
    for (const auto& configure : configureServices_) {
        configure(registrations);
    }
    // Must come before the provider is moved into the host. The factory it returns holds copies of
    // the environment and options, not references into the provider.
    Host::LifetimeFactory lifetimeFactory = BuildLifetime(*provider);
    auto built =
        std::make_unique<Host>(std::move(provider), std::move(registrations),
                               std::move(lifetimeFactory), BuildStartFailureReport(environment));
    if (ReloadsOnChange(*host.settings)) {
        // The watch ends as soon as the stop begins, so that the system's teardown of it runs
        // beside the stop rather than between its end and the process's.
        built->Lifetime().Stopping().Attach([settings = std::weak_ptr(app.settings)] {
            if (auto live = settings.lock()) {
                live->StopWatching();
            }
        });
    }
    return built;
}

HostBuilder::HostSettings HostBuilder::BuildHostSettings() const {
    HostSettings host;
    std::string currentDirectory = Platform::CurrentDirectory();
    // Windows starts services in the system directory, which says nothing about where the program
    // lives. Leaving the default out there lets ResolveContentRoot fall back to the executable's
    // directory; a program started in "C:\work" gets "C:\work".
    if (!Platform::SamePath(currentDirectory, Platform::SystemDirectory())) {
        host.settings->Add(std::make_shared<Settings::MemorySource>(
            Settings::KeyValues{{"contentRoot", currentDirectory}}));
    }
    host.settings->Add(std::make_shared<Settings::EnvironmentSource>(hostSettingsPrefix_));
    if (!arguments_.empty()) {
        host.commandLine = std::make_shared<Settings::CommandLineSource>(arguments_);
        host.settings->Add(host.commandLine);
    }
    for (const auto& source : extraHostSettings_) {
        host.settings->Add(source);
    }
    return host;
}

HostBuilder::AppSettings HostBuilder::BuildAppSettings(const HostSettings& host,
                                                       const HostEnvironment& environment) const {
    AppSettings app;
    app.settings->Add(std::make_shared<Settings::ConfigurationSource>(host.settings));
    // With the content root "C:\app" and the environment "Staging" these are appsettings.json and
    // appsettings.Staging.json in that folder.
    app.files = {
        std::make_shared<Settings::JsonFileSource>(
            Platform::JoinPath(environment.contentRootPath, "appsettings.json")),
        std::make_shared<Settings::JsonFileSource>(Platform::JoinPath(
            environment.contentRootPath, "appsettings." + environment.environmentName + ".json")),
    };
    for (const auto& file : app.files) {
        app.settings->Add(file);
    }
    // Case is ignored, so "development" brings in the secrets too.
    if (Text::EqualsIgnoreAsciiCase(environment.environmentName, SecretsEnvironmentName)) {
        auto userDirectory =
            userSettingsDirectory_ ? userSettingsDirectory_ : Platform::UserSettingsDirectory();
        // Two things can be absent, the user's directory and a secrets path for this application;
        // either way the build goes on without secrets.
        if (auto secrets = userDirectory ? Settings::UserSecretsPath(*userDirectory,
                                                                     environment.applicationName)
                                         : std::nullopt) {
            // Not put into app.files, so the secrets file isn't among the files handed to the
            // watch.
            app.settings->Add(std::make_shared<Settings::JsonFileSource>(*secrets));
        }
    }
    app.settings->Add(std::make_shared<Settings::EnvironmentSource>());
    // The host settings already contain the command line, but they were added before the files and
    // the environment; adding it again puts it after them.
    if (host.commandLine) {
        app.settings->Add(host.commandLine);
    }
    for (const auto& source : extraAppSettings_) {
        app.settings->Add(source);
    }
    return app;
}

// The filters of the "Logging" section, the destinations (the event log under the application's
// name in a service), and from then on the watch of the settings files.
std::shared_ptr<Logging::LoggerFactory> HostBuilder::BuildLogging(
    const HostSettings& host, AppSettings& app, const HostEnvironment& environment) const {
    auto loggerFactory = std::make_shared<Logging::LoggerFactory>();
    // An invalid section here fails the build, unlike after a later change, where
    // WatchSettingsFiles keeps the previous filters.
    loggerFactory->SetRules(BuildFilterRules(*app.settings));
    bool asService = CountsAsService();
    for (const auto& destination : destinations_) {
        auto eventLog = std::dynamic_pointer_cast<Logging::EventLogDestination>(destination);
        if (eventLog && asService) {
            // Done before the destination joins the factory, so that records logged through it go
            // out under the application's name from the first one on.
            eventLog->UseApplicationSource(environment.applicationName);
        }
        loggerFactory->AddDestination(destination);
    }
    // Comes last because the watch reports through the factory, which needs its destinations by
    // then. The file list is moved out, so app.files must not be used afterwards.
    if (ReloadsOnChange(*host.settings)) {
        WatchSettingsFiles(*app.settings, std::move(app.files), loggerFactory);
    }
    return loggerFactory;
}

// The service lifetime for a process that counts as a service, the console lifetime otherwise.
Host::LifetimeFactory HostBuilder::BuildLifetime(const ServiceProvider& provider) const {
    // Both lifetimes log under the console lifetime's category, so one filter rule covers their
    // messages however the process runs.
    Logging::Logger logger = provider.CreateLogger(ConsoleLifetime::Category);
    ServiceLifetime::ConnectionFactory connect =
        connect_ ? connect_ : ServiceLifetime::ConnectionFactory(Platform::CreateServiceConnection);
    // Everything is captured by value, as the Host constructor calls this later. The connection is
    // made in that call, not here, and not at all for a console process.
    return [asService = CountsAsService(), environment = provider.Environment(),
            options = provider.Options(), logger, connect, entries = serviceEntries_](
               ApplicationLifetime& application) -> std::unique_ptr<HostLifetime> {
        if (asService) {
            return std::make_unique<ServiceLifetime>(application, environment, options, logger,
                                                     connect(), entries);
        }
        return std::make_unique<ConsoleLifetime>(application, environment, options, logger);
    };
}

// A service's failed start goes to the event log too (see BuildFailedEventId).
Host::StartFailureReport HostBuilder::BuildStartFailureReport(
    const HostEnvironment& environment) const {
    // An empty function means no report; Host::Start tests for it before calling.
    if (!CountsAsService()) {
        return {};
    }
    // Copies of the destination pointers and the name, since the host may start after the builder
    // is gone. WriteFailureToEventLog swallows what a destination throws, which a
    // StartFailureReport needs because it must not throw.
    return [destinations = destinations_,
            name = environment.applicationName](const std::exception_ptr& failure) {
        WriteFailureToEventLog(destinations, name, StartFailedEventId, StartFailedMessage, failure);
    };
}

}  // namespace Hosting
