/*
 * Turns small in-memory configurations into filter rules and checks which levels pass, then checks
 * that a bad category pattern and an unknown level name are refused.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hosting/LoggingSection.h"

using Logging::LogLevel;

TEST(LoggingSection, BuildsFilterRulesAfterTheEventLogDefaultRule) {
    Settings::Configuration configuration;
    configuration.Add(std::make_shared<Settings::MemorySource>(Settings::KeyValues{
        {"Logging:LogLevel:Default", "Warning"},
        {"Logging:LogLevel:Vantorel25", "Debug"},
        {"Logging:EventLog:LogLevel:Vantorel25.Worker", "Information"},
        {"Logging:Console:FormatterName", "simple"},  // no rule, so no level
    }));
    auto rules = Hosting::BuildFilterRules(configuration);
    EXPECT_FALSE(rules.Passes("Console", "Other", LogLevel::Information));
    // The Console destination has no level of its own, so the general rules decide:
    // Vantorel25.Worker falls under the Vantorel25 prefix and passes at Debug, while Other falls
    // back to Warning.
    EXPECT_TRUE(rules.Passes("Console", "Vantorel25.Worker", LogLevel::Debug));
    EXPECT_TRUE(rules.Passes("EventLog", "Vantorel25.Worker", LogLevel::Information));
    EXPECT_FALSE(rules.Passes("EventLog", "Other", LogLevel::Information));  // the default rule

    Settings::Configuration bad;
    bad.Add(std::make_shared<Settings::MemorySource>(
        Settings::KeyValues{{"Logging:LogLevel:A*B*", "Debug"}}));
    // A category with two asterisks is refused while the rules are built, not when a message is
    // filtered.
    EXPECT_THROW(Hosting::BuildFilterRules(bad), std::invalid_argument);
    Settings::Configuration badLevel;
    badLevel.Add(std::make_shared<Settings::MemorySource>(
        Settings::KeyValues{{"Logging:LogLevel:Default", "Loud"}}));
    try {
        Hosting::BuildFilterRules(badLevel);
        // Reached when nothing was thrown; without it a silently accepted level would pass the
        // test.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Configuration value 'Loud' is not supported.");
    }
}
