/*
 * Checks the path of a log record from message template to destination. Templates are filled from
 * a list of arguments, filter rules give the lowest level for a destination and category, and the
 * console's formatter turns an entry into labelled, indented lines in which control characters are
 * spelled out. The last test joins templates and rules: a Logger hands records to a LoggerFactory,
 * whose rules decide which of two recording destinations receives each one.
 */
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
    // Position alone decides which argument goes where; the names in braces are not looked up.
    EXPECT_EQ(Logging::FormatTemplate("Update sent: {host} → {ip}, server responded: {resp}",
                                      {"myhost", "203.0.113.7", " ok\r\n"}),
              "Update sent: myhost → 203.0.113.7, server responded:  ok\r\n");
    EXPECT_EQ(Logging::FormatTemplate("IP unchanged ({ip}), skipping update", {""}),
              "IP unchanged (), skipping update");
    EXPECT_EQ(Logging::FormatTemplate("{{literal}} {a}", {"x"}), "{literal} x");
    // A placeholder with no argument left stays in the text as written.
    EXPECT_EQ(Logging::FormatTemplate("no argument {a}", {}), "no argument {a}");
    EXPECT_EQ(Logging::FormatTemplate("{a} {b}", {"{b}", "2"}),
              "{b} 2");  // arguments are not re-read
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

// Texts that a server chooses (an answer's body, a reason phrase) reach the console: none may
// move the cursor, rewrite a line, send the terminal a command or break a line without the indent.
TEST(ConsoleDestination, ShowsControlCharactersInertAndKeepsEveryLineIndented) {
    struct Case {
        std::string message;
        std::string shown;  // the message's lines as written, indent included
    };
    const Case cases[] = {
        {"203.0.113.7\rinfo: Vantorel25.Worker[0]",
         "      203.0.113.7\\u000Dinfo: Vantorel25.Worker[0]\n"},
        {"\x1b[2J\x1b]0;owned\x07", "      \\u001B[2J\\u001B]0;owned\\u0007\n"},
        {std::string("a\0b\tc\x7f\x08"
                     "d",
                     8),
         "      a\\u0000b\\u0009c\\u007F\\u0008d\n"},
        {"next\u0085line\u2028sep\u2029par", "      next\\u0085line\\u2028sep\\u2029par\n"},
        {"csi\u009b31m and \u0080", "      csi\\u009B31m and \\u0080\n"},
        {"raw \x9b"
         "31m, cut \xe2\x86 and \xff",
         "      raw \\x9B31m, cut \\xE2\\x86 and \\xFF\n"},
        {"two\nlines\r\nthree", "      two\n      lines\r\n      three\n"},
        {"ends with a break\r\n", "      ends with a break\r\n      \n"},
        {"\r", "      \\u000D\n"},
        {"myhost \u2192 203.0.113.7, caf\u00e9 \ufeff \\u001B",
         "      myhost \u2192 203.0.113.7, caf\u00e9 \ufeff \\u001B\n"},
    };
    for (const auto& c : cases) {
        Logging::LogEntry entry;
        entry.category = "Vantorel25.Worker";
        entry.message = c.message;
        EXPECT_EQ(Logging::ConsoleDestination::Format(entry),
                  "info: Vantorel25.Worker[0]\n" + c.shown)
            << c.message;

        // An attached failure is written the same way.
        entry.error = std::make_exception_ptr(std::runtime_error(c.message));
        std::string text = Logging::ConsoleDestination::Format(entry);
        std::string header = "info: Vantorel25.Worker[0]\n";
        ASSERT_EQ(text.rfind(header, 0), 0u);
        std::size_t lineStart = header.size();
        // Each pass takes one line up to its line feed, so a text whose last line lacks one fails
        // the assertion after the search.
        while (lineStart < text.size()) {
            std::size_t end = text.find('\n', lineStart);
            ASSERT_NE(end, std::string::npos);
            std::string_view line(text.data() + lineStart, end - lineStart);
            EXPECT_EQ(line.substr(0, 6), "      ") << c.message;
            for (std::size_t i = 0; i < line.size(); ++i) {
                auto byte = static_cast<unsigned char>(line[i]);
                bool lineEndCr = byte == '\r' && i + 1 == line.size();
                EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || lineEndCr) << c.message;
                // In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by 80 to 9F;
                // this catches one that got through unescaped.
                auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
                EXPECT_FALSE(byte == 0xC2 && next >= 0x80 && next <= 0x9F) << c.message;
            }
            EXPECT_EQ(line.find("\u2028"), std::string_view::npos) << c.message;
            EXPECT_EQ(line.find("\u2029"), std::string_view::npos) << c.message;
            lineStart = end + 1;
        }
        if (c.message.find('\0') == std::string::npos) {  // what() would end there
            // Drops the first line's indent of six and the final line feed, since here the type
            // name stands between the indent and the message. For the message that is a lone
            // carriage return, 13 - 7 leaves 6 characters, the escape itself.
            EXPECT_NE(text.find("std::runtime_error: " + c.shown.substr(6, c.shown.size() - 7)),
                      std::string::npos)
                << text;
        }
    }
}

TEST(ParseLogLevel, AcceptsNamesInAnyCaseAndNumbers) {
    EXPECT_EQ(Logging::ParseLogLevel("information"), LogLevel::Information);
    EXPECT_EQ(Logging::ParseLogLevel("CRITICAL"), LogLevel::Critical);
    // The numbers end at 6, and a shortened name such as "Info" is refused.
    EXPECT_EQ(Logging::ParseLogLevel("6"), LogLevel::None);
    EXPECT_THROW(Logging::ParseLogLevel("7"), std::invalid_argument);
    EXPECT_THROW(Logging::ParseLogLevel("Info"), std::invalid_argument);
}

TEST(FilterRules, ChoosesTheMostSpecificRule) {
    // A rule without a destination or category applies to whichever is asked for. For Console and
    // "Vantorel25.Other" both the bare Error rule and the "Vantorel25" prefix match, and the more
    // specific one gives Debug. In "Host*Life" the star stands for nothing in "HostLife" and for
    // "ing." in "Hosting.Life"; "Hosting.Lifetime" does not match and falls back to Error.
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
        EXPECT_EQ(rules.MinimumLevel(c.destination, c.category), c.expected)
            << c.destination << " " << c.category;
    }
    // None as a minimum shuts out even Critical.
    EXPECT_FALSE(rules.Passes("Console", "Quiet", LogLevel::Critical));
    // With no rules the minimum is Information.
    EXPECT_TRUE(FilterRules().Passes("Console", "Any", LogLevel::Information));
    EXPECT_FALSE(FilterRules().Passes("Console", "Any", LogLevel::Debug));
}

TEST(Logger, PassesRecordsThroughTheRulesToEachDestination) {
    auto console = std::make_shared<TestSupport::RecordingLog>("Console");
    auto eventLog = std::make_shared<TestSupport::RecordingLog>("EventLog");
    auto factory = std::make_shared<Logging::LoggerFactory>();
    factory->AddDestination(console);
    factory->AddDestination(eventLog);
    // The one rule names EventLog, so Console keeps the default minimum and receives both records,
    // while EventLog receives the warning alone.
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
    EXPECT_THROW(logger.LogInformation("x"),
                 std::runtime_error);  // a failed write reaches the caller
}
