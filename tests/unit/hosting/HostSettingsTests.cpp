/*
 * Builds hosts on temporary content roots and checks which settings and log filters they end up
 * with, at build time and after a settings file changes. SettingsHost makes the host and logs to a
 * recorder. The reload tests then rewrite or remove a file and wait, through Eventually or for a
 * log message, before they look at the result, since the change is picked up in the background.
 * Where nothing may change, a second host on the same folder gives the signal.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "hosting/HostBuilder.h"
#include "logging/ErrorText.h"
#include "platform/Path.h"
#include "platform/SharedFile.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "unit/hosting/TestHost.h"

using Logging::LogLevel;
using TestSupport::Eventually;
using TestSupport::RecordingLog;
using TestSupport::TempDir;

namespace {

// The level goes in unescaped, so it must hold no quotes or backslashes. LoggingDefault("Debug")
// gives {"Logging": {"LogLevel": {"Default": "Debug"}}}, which the host reads as the key
// Logging:LogLevel:Default.
std::string LoggingDefault(const std::string& level) {
    return R"({"Logging": {"LogLevel": {"Default": ")" + level + R"("}}})";
}

// Far deeper than a settings file may be nested.
std::string DeeplyNested() {
    std::string text;
    for (int i = 0; i < 100'000; ++i) {
        text += R"({"a":)";
    }
    // Closes each of the 100,000 objects opened above, so the text is well-formed JSON and its
    // depth is the one ground for refusing it.
    return text + "1" + std::string(100'000, '}');
}

// A host whose content root is a folder of its own, logging to a recorder.
struct SettingsHost {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::unique_ptr<Hosting::Host> host;

    // Takes the settings by value because contentRoot is added to them; one given by the caller is
    // overwritten. The host watches the folder unless told otherwise, so tests declare the TempDir
    // first and it outlives the host.
    SettingsHost(const TempDir& root, Settings::KeyValues hostSettings = {},
                 std::optional<std::string> userSettings = std::nullopt) {
        auto builder = Hosting::HostBuilder::CreateDefault({}, TestSupport::TestProgram);
        builder.ClearLogDestinations().AddLogDestination(log);
        hostSettings["contentRoot"] = root.WithSeparator();
        builder.AddHostSettings(std::make_shared<Settings::MemorySource>(hostSettings));
        if (userSettings) {
            builder.UseUserSettingsDirectory(*userSettings);
        }
        host = builder.Build();
    }

    Logging::Logger Logger() const { return host->Services().CreateLogger("Test.Settings"); }
    bool Passes(LogLevel level) const { return Logger().IsEnabled(level); }
    std::optional<std::string> Get(const std::string& key) const {
        return host->Services().Configuration().Get(key);
    }
};

}  // namespace

TEST(HostSettingsReload, TheLogFiltersFollowTheSettingsFiles) {
    TempDir root;
    root.Write("appsettings.json", LoggingDefault("Warning"));
    SettingsHost fixture(root);
    fixture.Logger().LogInformation("before the change");

    root.Write("appsettings.json", LoggingDefault("Debug"));
    ASSERT_TRUE(Eventually([&] { return fixture.Passes(LogLevel::Debug); }));
    fixture.Logger().Log(LogLevel::Debug, 0, "after the change");
    EXPECT_EQ(fixture.log->Messages(), std::vector<std::string>{"after the change"});

    // The environment's file appears, then goes again.
    root.Write("appsettings.Production.json", LoggingDefault("Error"));
    // Without an environment setting the host runs as Production, so this file applies and its
    // Error rule wins over the Debug of appsettings.json. Warning passes under Debug but not under
    // Error, which makes it the level to poll.
    ASSERT_TRUE(Eventually([&] { return !fixture.Passes(LogLevel::Warning); }));
    std::filesystem::remove(root.File("appsettings.Production.json"));
    EXPECT_TRUE(Eventually([&] { return fixture.Passes(LogLevel::Debug); }));
}

TEST(HostSettingsReload, ADeletedFilesKeysAreGone) {
    TempDir root;
    root.Write(
        "appsettings.json",
        R"({"DnsApi": {"BaseAddress": "https://a"}, "Logging": {"LogLevel": {"Default": "Debug"}}})");
    SettingsHost fixture(root);
    ASSERT_EQ(fixture.Get("DnsApi:BaseAddress"), "https://a");
    std::filesystem::remove(root.File("appsettings.json"));
    // With the file gone no rule names a default level, and the built-in default lies above Debug.
    EXPECT_TRUE(Eventually([&] { return !fixture.Passes(LogLevel::Debug); }));
    // Read without waiting: the host must replace its settings before it rebuilds the filters, or
    // the old address could still be found here.
    EXPECT_EQ(fixture.Get("DnsApi:BaseAddress"), std::nullopt);
}

TEST(HostSettingsReload, OffLeavesTheSettingsAndRulesAsBuilt) {
    TempDir root;
    root.Write("appsettings.json", LoggingDefault("Information"));
    SettingsHost watching(root);
    SettingsHost fixed(root, {{"hostBuilder:reloadConfigOnChange", "False"}});

    root.Write("appsettings.json", LoggingDefault("Debug"));
    // The watching host shows that the change has been told.
    ASSERT_TRUE(Eventually([&] { return watching.Passes(LogLevel::Debug); }));
    EXPECT_FALSE(fixed.Passes(LogLevel::Debug));
    EXPECT_EQ(fixed.Get("Logging:LogLevel:Default"), "Information");
}

// The watch ends when the stop begins, not when the host goes: the system's teardown of it then
// runs beside the stop.
TEST(HostSettingsReload, TheWatchEndsWhenTheStopBegins) {
    TempDir root;
    root.Write("appsettings.json", LoggingDefault("Information"));
    SettingsHost watching(root);
    SettingsHost stopping(root);
    // Only requests the stop; Stop is not called and the host still exists. The request comes
    // before the write, so a watch that ended with it cannot see the change.
    stopping.host->Lifetime().StopApplication();

    root.Write("appsettings.json", LoggingDefault("Debug"));
    // The watching host shows that the change has been told.
    ASSERT_TRUE(Eventually([&] { return watching.Passes(LogLevel::Debug); }));
    EXPECT_FALSE(stopping.Passes(LogLevel::Debug));
    EXPECT_EQ(stopping.Get("Logging:LogLevel:Default"), "Information");
}

TEST(HostSettingsReload, AnInvalidChangeKeepsTheRulesAndIsReported) {
    struct Case {
        const char* what;
        std::string content;
        const char* report;
    };
    // The first two fail while the file is read, so no new values come in. The last two are
    // well-formed JSON and fail only when log rules are made from them, which has its own report.
    // "Trace" is a proper level, so there it is the two wildcards that are refused.
    const Case cases[] = {
        {"a file that is no JSON", "{ not json",
         "A settings file could not be read again after a change; its previous values stay."},
        {"a file nested too deep", DeeplyNested(),
         "A settings file could not be read again after a change; its previous values stay."},
        {"a level that is no level", R"({"Logging": {"LogLevel": {"Default": "Loud"}}})",
         "The \"Logging\" section is not valid after a settings change; the previous log filters "
         "stay."},
        {"a category with two wildcards", R"({"Logging": {"LogLevel": {"A*B*": "Trace"}}})",
         "The \"Logging\" section is not valid after a settings change; the previous log filters "
         "stay."},
    };
    for (const auto& c : cases) {
        TempDir root;
        root.Write("appsettings.json", LoggingDefault("Debug"));
        SettingsHost fixture(root);
        root.Write("appsettings.json", c.content);
        ASSERT_TRUE(fixture.log->WaitForMessage(c.report)) << c.what;
        // The host is not started, so no start-up records follow and the report is still the last
        // entry.
        auto entries = fixture.log->Entries();
        EXPECT_EQ(entries.back().level, LogLevel::Warning) << c.what;
        EXPECT_EQ(entries.back().category, Hosting::Host::Category) << c.what;
        EXPECT_TRUE(entries.back().error) << c.what;
        // Debug still passing shows that the old rule is in force, as a host without rules refuses
        // Debug.
        EXPECT_TRUE(fixture.Passes(LogLevel::Debug)) << c.what;
        EXPECT_FALSE(fixture.Passes(LogLevel::Trace)) << c.what;
    }
}

TEST(HostSettingsReload, TheTimeoutsStayAsBuilt) {
    TempDir root;
    root.Write("appsettings.json",
               R"({"shutdownTimeoutSeconds": "5", "startupTimeoutSeconds": "7"})");
    SettingsHost fixture(root);
    // The time-outs change together with the log level: the level gives the poll something to see,
    // and once it has turned the new time-outs are in the settings too.
    root.Write(
        "appsettings.json",
        R"({"shutdownTimeoutSeconds": "9", "startupTimeoutSeconds": "11", "Logging": {"LogLevel": {"Default": "Debug"}}})");
    ASSERT_TRUE(Eventually([&] { return fixture.Passes(LogLevel::Debug); }));
    EXPECT_EQ(fixture.Get("shutdownTimeoutSeconds"), "9");  // the settings did change
    const auto& options = fixture.host->Services().Options();
    // The options were worked out by Build, so they keep 5 and 7 while the settings already say 9
    // and 11.
    EXPECT_EQ(options.shutdownTimeout.count(), 5);
    ASSERT_TRUE(options.startupTimeout);
    EXPECT_EQ(options.startupTimeout->count(), 7);
}

TEST(HostSettings, OnlyDevelopmentReadsTheUserSecrets) {
    struct Case {
        const char* environment;
        bool readsSecrets;
    };
    // The name is compared without regard to case. The cases share one store, so the environment
    // alone decides whether it is read.
    const Case cases[] = {
        {"Development", true}, {"development", true}, {"DEVELOPMENT", true},
        {"Production", false}, {"Staging", false},
    };
    TempDir users;
    Platform::CreateDirectories(users.File("SecretsTest"));
    users.Write("SecretsTest/secrets.json",
                R"({"DnsApi": {"BaseAddress": "https://secret"}, "shared": "secrets"})");
    for (const auto& c : cases) {
        TempDir root;
        root.Write(std::string("appsettings.") + c.environment + ".json", R"({"shared": "file"})");
        // The store is looked up as SecretsTest/secrets.json below the given directory: the
        // folder's name is the applicationName setting.
        SettingsHost fixture(root,
                             {{"environment", c.environment},
                              {"applicationName", "SecretsTest"},
                              {"hostBuilder:reloadConfigOnChange", "false"}},
                             users.WithSeparator());
        // The store comes after the settings files.
        EXPECT_EQ(fixture.Get("shared"), c.readsSecrets ? "secrets" : "file") << c.environment;
        EXPECT_EQ(fixture.Get("DnsApi:BaseAddress"),
                  c.readsSecrets ? std::optional<std::string>("https://secret") : std::nullopt)
            << c.environment;
    }
}

TEST(HostSettings, AMissingSecretsStoreIsNoError) {
    TempDir root;
    TempDir users;
    SettingsHost fixture(root,
                         {{"environment", "Development"}, {"applicationName", "NoSecretsHere"}},
                         users.WithSeparator());
    EXPECT_EQ(fixture.Get("DnsApi:BaseAddress"), std::nullopt);
}

TEST(HostSettings, ARelativeContentRootIsTakenFromTheExecutablesDirectory) {
    struct Case {
        std::string contentRoot;
        bool rootedOnWindows;  // only a leading '/' roots a path on Linux
    };
    TempDir root;
    const std::string absolute = root.Path().string();
    // On Windows a drive letter or a leading backslash roots a path at least in part, and such a
    // root is kept as given. On Linux these are ordinary names and are joined: "C:x" becomes the
    // executable's directory followed by "C:x".
    const Case cases[] = {
        {"sub", false}, {"a:b", true}, {"\\x", true}, {"C:x", true}, {absolute, true},
    };
    const bool windows = Platform::PathSeparator() == '\\';
    for (const auto& c : cases) {
        auto builder = Hosting::HostBuilder::CreateDefault({}, TestSupport::TestProgram);
        builder.ClearLogDestinations();
        builder.AddHostSettings(std::make_shared<Settings::MemorySource>(Settings::KeyValues{
            {"contentRoot", c.contentRoot}, {"hostBuilder:reloadConfigOnChange", "false"}}));
        auto host = builder.Build();
        bool rooted = c.contentRoot == absolute || (windows && c.rootedOnWindows);
        // Joined as plain text, so ExecutableDirectory() has to end in a separator.
        EXPECT_EQ(host->Services().Environment().contentRootPath,
                  rooted ? c.contentRoot : Platform::ExecutableDirectory() + c.contentRoot)
            << c.contentRoot;
    }
}

TEST(HostSettings, ASettingsFileOrSecretsStoreNestedTooDeepFailsTheBuild) {
    for (bool inSecrets : {false, true}) {
        TempDir root;
        TempDir users;
        Platform::CreateDirectories(users.File("DeepTest"));
        (inSecrets ? users : root)
            .Write(inSecrets ? "DeepTest/secrets.json" : "appsettings.json", DeeplyNested());
        try {
            SettingsHost fixture(root,
                                 {{"environment", "Development"}, {"applicationName", "DeepTest"}},
                                 users.WithSeparator());
            ADD_FAILURE() << inSecrets;
        } catch (const Settings::SettingsError& e) {
            // rfind with position 0 tests for a prefix. The depth is looked for in DescribeError's
            // text and not in what(), and inside the handler, because std::current_exception() is
            // null outside it.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to load configuration from file '", 0),
                      0u);
            EXPECT_NE(Logging::DescribeError(std::current_exception())
                          .find("the settings file is nested deeper than 256 levels"),
                      std::string::npos);
        }
    }
}
