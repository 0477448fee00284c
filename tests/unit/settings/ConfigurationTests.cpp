#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "settings/Configuration.h"
#include "settings/JsonFileSource.h"
#include "support/TempDir.h"

using Settings::CommandLineSource;
using Settings::KeyValues;

TEST(CommandLineSource, ReadsTheArgumentForms) {
    struct Case {
        std::vector<std::string> arguments;
        KeyValues expected;
    };
    const Case cases[] = {
        {{"key=value"}, {{"key", "value"}}},
        {{"--key=value"}, {{"key", "value"}}},
        {{"/key=value"}, {{"key", "value"}}},
        {{"--key", "value"}, {{"key", "value"}}},
        {{"/key", "value"}, {{"key", "value"}}},
        {{"--key"}, {}},                           // last, without a value: ignored
        {{"plain", "-x", "--a=1"}, {{"a", "1"}}},  // a bare word and a short switch carry nothing
        {{"--a=1", "A=2"}, {{"a", "2"}}},          // the later wins, keys without regard to case
        {{"--DnsApi:BaseAddress=https://h"}, {{"DnsApi:BaseAddress", "https://h"}}},
        {{"k=a=b"}, {{"k", "a=b"}}},
        // A bare "--" or "/" names the empty key and consumes its value, which sets nothing.
        {{"--", "environment=Staging"}, {}},
        {{"/", "environment=Staging", "a=1"}, {{"a", "1"}}},
        {{"--", "--environment", "Staging"}, {}},  // "Staging" is a bare word
        {{"--"}, {}},
    };
    for (const auto& c : cases) {
        CommandLineSource source(c.arguments);
        EXPECT_EQ(source.Snapshot(), c.expected) << c.arguments[0];
    }
}

TEST(CommandLineSource, RefusesAShortSwitchWithAValue) {
    try {
        CommandLineSource source({"-x=1"});
        FAIL();
    } catch (const Settings::SettingsError& e) {
        EXPECT_STREQ(e.what(), "The short switch '-x=1' is not defined in the switch mappings.");
    }
}

TEST(EnvironmentSource, TakesThePrefixOffAndMapsDoubleUnderscores) {
    Settings::EnvironmentSource all("", {"DnsApi__BaseAddress=https://h", "PATH=/bin", "=odd"});
    EXPECT_EQ(all.Snapshot(), (KeyValues{{"DnsApi:BaseAddress", "https://h"}, {"PATH", "/bin"}}));
    Settings::EnvironmentSource prefixed("VANTOREL25_", {"VANTOREL25_environment=Staging", "vantorel25_X=1", "OTHER=2"});
    EXPECT_EQ(prefixed.Snapshot(), (KeyValues{{"environment", "Staging"}, {"X", "1"}}));
}

TEST(Configuration, LaterSourcesWinAndSectionsCollectKeys) {
    Settings::Configuration configuration;
    configuration.Add(std::make_shared<Settings::MemorySource>(KeyValues{{"a", "1"}, {"Logging:LogLevel:Default", "Debug"}}));
    configuration.Add(std::make_shared<Settings::MemorySource>(KeyValues{{"A", "2"}}));
    EXPECT_EQ(configuration.Get("a"), "2");
    EXPECT_EQ(configuration.Get("missing"), std::nullopt);
    EXPECT_EQ(configuration.Section("logging").size(), 1u);
}

TEST(JsonFileSource, FlattensSectionsAndFailsClearlyOnBadJson) {
    auto values = Settings::JsonFileSource::Parse(
        R"({"DnsApi": {"BaseAddress": "https://h"}, "n": 5, "b": true, "list": ["x", "y"], // note
        })");
    EXPECT_EQ(values.at("DnsApi:BaseAddress"), "https://h");
    EXPECT_EQ(values.at("n"), "5");
    EXPECT_EQ(values.at("b"), "true");
    EXPECT_EQ(values.at("list:1"), "y");

    TestSupport::TempDir dir;  // of its own: the builds' test runs may overlap
    auto path = dir.File("appsettings.json");
    dir.Write("appsettings.json", "{ not json");
    try {
        Settings::JsonFileSource source(path);
        FAIL();
    } catch (const Settings::SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load configuration from file '" + path + "'.");
    }
    Settings::JsonFileSource missing(dir.File("absent.json"));
    EXPECT_TRUE(missing.Snapshot().empty());
}

TEST(ParseWholeSeconds, AcceptsOnlyPlainDigits) {
    EXPECT_EQ(Settings::ParseWholeSeconds("5"), 5);
    EXPECT_EQ(Settings::ParseWholeSeconds("0"), 0);
    for (const char* bad : {"-5", "5.0", " 5", "5 ", "+5", "", "five", "0x5"}) {
        EXPECT_EQ(Settings::ParseWholeSeconds(bad), std::nullopt) << bad;
    }
}
