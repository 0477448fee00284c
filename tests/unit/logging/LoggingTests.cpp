#include <gtest/gtest.h>

#include <exception>

#include "logging/ConsoleDestination.h"
#include "logging/FilterRules.h"
#include "logging/Logger.h"
#include "support/RecordingLog.h"

using Logging::FilterRule;
using Logging::FilterRules;
using Logging::LogLevel;

TEST(FormatTemplate, FillsNamedPlaceholdersInOrder) {
    EXPECT_EQ(Logging::FormatTemplate("Update sent: {host} → {ip}, server responded: {resp}",
                                      {"myhost", "203.0.113.7", " ok\r\n"}),
              "Update sent: myhost → 203.0.113.7, server responded:  ok\r\n");
    EXPECT_EQ(Logging::FormatTemplate("IP unchanged ({ip}), skipping update", {""}),
              "IP unchanged (), skipping update");
    EXPECT_EQ(Logging::FormatTemplate("{{literal}} {a}", {"x"}), "{literal} x");
    EXPECT_EQ(Logging::FormatTemplate("no argument {a}", {}), "no argument {a}");
    EXPECT_EQ(Logging::FormatTemplate("{a} {b}", {"{b}", "2"}), "{b} 2");  // arguments are not re-read
}

TEST(DescribeError, GivesTypeMessageAndNestedCauses) {
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_EQ(Logging::DescribeError(error), "std::logic_error: outer\n ---> std::runtime_error: inner");
}

TEST(ConsoleDestination, WritesLabelCategoryIdAndIndentedLines) {
    Logging::LogEntry entry;
    entry.level = LogLevel::Warning;
    entry.category = "Vantorel25.Worker";
    entry.message = "first\nsecond";
    EXPECT_EQ(Logging::ConsoleDestination::Format(entry),
              "warn: Vantorel25.Worker[0]\n      first\n      second\n");
    entry.level = LogLevel::Error;
    entry.eventId = 9;
    entry.message = "failed";
    entry.error = std::make_exception_ptr(std::runtime_error("why"));
    EXPECT_EQ(Logging::ConsoleDestination::Format(entry),
              "fail: Vantorel25.Worker[9]\n      failed\n      std::runtime_error: why\n");
}

TEST(ParseLogLevel, AcceptsNamesInAnyCaseAndNumbers) {
    EXPECT_EQ(Logging::ParseLogLevel("information"), LogLevel::Information);
    EXPECT_EQ(Logging::ParseLogLevel("CRITICAL"), LogLevel::Critical);
    EXPECT_EQ(Logging::ParseLogLevel("6"), LogLevel::None);
    EXPECT_THROW(Logging::ParseLogLevel("7"), std::invalid_argument);
    EXPECT_THROW(Logging::ParseLogLevel("Info"), std::invalid_argument);
}

TEST(FilterRules, ChoosesTheMostSpecificRule) {
    FilterRules rules({
        {"EventLog", std::nullopt, LogLevel::Warning},
        {std::nullopt, std::nullopt, LogLevel::Error},
        {std::nullopt, "Vantorel25", LogLevel::Debug},
        {std::nullopt, "Vantorel25.Worker", LogLevel::Information},
        {std::nullopt, "Vantorel25.Worker", LogLevel::Warning},  // later wins among equals
        {std::nullopt, "Host*Life", LogLevel::Trace},
        {"Console", "Quiet", LogLevel::None},
    });
    struct Case {
        const char* destination;
        const char* category;
        LogLevel expected;
    };
    const Case cases[] = {
        {"Console", "Other", LogLevel::Error},
        {"Console", "Vantorel25.Other", LogLevel::Debug},
        {"Console", "vantorel25.worker", LogLevel::Warning},
        {"EventLog", "Vantorel25.Worker", LogLevel::Warning},  // destination beats category
        {"Console", "HostLife", LogLevel::Trace},
        {"Console", "Hosting.Life", LogLevel::Trace},
        {"Console", "Hosting.Lifetime", LogLevel::Error},
        {"Console", "Quiet", LogLevel::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.MinimumLevel(c.destination, c.category), c.expected) << c.destination << " " << c.category;
    }
    EXPECT_FALSE(rules.Passes("Console", "Quiet", LogLevel::Critical));
    EXPECT_TRUE(FilterRules().Passes("Console", "Any", LogLevel::Information));
    EXPECT_FALSE(FilterRules().Passes("Console", "Any", LogLevel::Debug));
}

TEST(Logger, PassesRecordsThroughTheRulesToEachDestination) {
    auto console = std::make_shared<TestSupport::RecordingLog>("Console");
    auto eventLog = std::make_shared<TestSupport::RecordingLog>("EventLog");
    auto factory = std::make_shared<Logging::LoggerFactory>();
    factory->AddDestination(console);
    factory->AddDestination(eventLog);
    factory->SetRules(FilterRules({{"EventLog", std::nullopt, LogLevel::Warning}}));
    Logging::Logger logger(factory, "Vantorel25.Worker");
    logger.LogInformation("hostname.txt not found at {path}", "/x/hostname.txt");
    logger.LogWarning("hostname.txt is empty");
    ASSERT_EQ(console->Entries().size(), 2u);
    ASSERT_EQ(eventLog->Entries().size(), 1u);
    EXPECT_EQ(console->Entries()[0].message, "hostname.txt not found at /x/hostname.txt");
    EXPECT_EQ(console->Entries()[0].arguments, std::vector<std::string>{"/x/hostname.txt"});
    EXPECT_EQ(eventLog->Entries()[0].level, LogLevel::Warning);
    console->FailNextWrite();
    EXPECT_THROW(logger.LogInformation("x"), std::runtime_error);  // a failed write reaches the caller
}
