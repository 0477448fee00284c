/*
 * Checks how settings from the command line, the environment, memory and JSON text become flat
 * keys joined by colons, and how a Configuration layers such sources. Most tests build a source or
 * call a parser directly and compare the resulting key-value pairs; the layering test adds two
 * memory sources and looks values up by key. Failure paths are covered too: a SettingsError
 * carries the message for the user, and for a JSON file nested too deeply the parser's own
 * exception is nested inside it. The last tests cover the strict text-to-number and text-to-bool
 * parsers, which answer bad input with nullopt instead of throwing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "settings/Configuration.h"
#include "settings/JsonFileSource.h"
#include "support/TempDir.h"

using Settings::CommandLineSource;
using Settings::KeyValues;

// Runs a table of argument lists. A switch without '=' takes the next argument as its value,
// whatever that looks like: in {"--", "--environment", "Staging"} the empty key swallows
// "--environment". The split is at the first '=', so "k=a=b" gives "a=b".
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
    // The failure text uses the first argument, so a row must hold at least one.
    for (const auto& c : cases) {
        CommandLineSource source(c.arguments);
        EXPECT_EQ(*source.Snapshot(), c.expected) << c.arguments[0];
    }
}

// "-x" alone is ignored in the table above, but with '=' it is an error, thrown by the
// constructor.
TEST(CommandLineSource, RefusesAShortSwitchWithAValue) {
    try {
        CommandLineSource source({"-x=1"});
        FAIL();
    } catch (const Settings::SettingsError& e) {
        EXPECT_STREQ(e.what(), "The short switch '-x=1' is not defined in the switch mappings.");
    }
}

// An empty prefix admits all names, yet "=odd" is dropped because its name is empty. With a
// prefix, names are matched without regard to case, so "vantorel25_X" gives "X", and "OTHER" is
// left out.
TEST(EnvironmentSource, TakesThePrefixOffAndMapsDoubleUnderscores) {
    Settings::EnvironmentSource all("", {"DnsApi__BaseAddress=https://h", "PATH=/bin", "=odd"});
    EXPECT_EQ(*all.Snapshot(), (KeyValues{{"DnsApi:BaseAddress", "https://h"}, {"PATH", "/bin"}}));
    Settings::EnvironmentSource prefixed(
        "VANTOREL25_", {"VANTOREL25_environment=Staging", "vantorel25_X=1", "OTHER=2"});
    EXPECT_EQ(*prefixed.Snapshot(), (KeyValues{{"environment", "Staging"}, {"X", "1"}}));
}

// "A" from the second source overrides "a" from the first, so lookup and layering ignore case.
// Section matches "logging" to "Logging" the same way and finds the one key below it.
TEST(Configuration, LaterSourcesWinAndSectionsCollectKeys) {
    Settings::Configuration configuration;
    configuration.Add(std::make_shared<Settings::MemorySource>(
        KeyValues{{"a", "1"}, {"Logging:LogLevel:Default", "Debug"}}));
    configuration.Add(std::make_shared<Settings::MemorySource>(KeyValues{{"A", "2"}}));
    EXPECT_EQ(configuration.Get("a"), "2");
    EXPECT_EQ(configuration.Get("missing"), std::nullopt);
    EXPECT_EQ(configuration.Section("logging").size(), 1u);
}

// The text has a trailing comma and a // comment on purpose; both are accepted. Numbers and
// booleans are stored as text, and array elements get their index as a key part, so "y" is at
// "list:1".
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
    // A file that does not exist is no error and gives no keys, unlike one that exists but cannot
    // be parsed.
    Settings::JsonFileSource missing(dir.File("absent.json"));
    EXPECT_TRUE(missing.Snapshot()->empty());
}

TEST(JsonFileSource, FlattensEveryKindOfValue) {
    struct Case {
        const char* json;
        KeyValues expected;
    };
    // Null gives an empty text, while empty objects and arrays give no key but still count as
    // elements: in "l" the items 2 and 3 vanish and "s" stays at "l:4". Replacing "k" must remove
    // "k:a" and leave "kb" alone, so a bare prefix match would be wrong. In the last row the comma
    // and brace inside the string must survive the tolerance for trailing commas.
    const Case cases[] = {
        {R"({"a": {"b": {"c": "x"}}})", {{"a:b:c", "x"}}},
        {R"({"n": -5, "u": 18446744073709551615, "f": 1.5, "e": 1e2, "t": true, "z": null})",
         {{"n", "-5"},
          {"u", "18446744073709551615"},
          {"f", "1.5"},
          {"e", "100.0"},
          {"t", "true"},
          {"z", ""}}},
        {R"({"l": [[1, 2], {"x": "y"}, [], {}, "s"]})",
         {{"l:0:0", "1"}, {"l:0:1", "2"}, {"l:1:x", "y"}, {"l:4", "s"}}},
        {R"({"empty": {}, "none": []})", {}},
        // A key given again replaces what it held, its sections included.
        {R"({"k": {"a": 1, "b": 2}, "k": {"c": 3}, "s": 1, "s": {"d": 4}})",
         {{"k:c", "3"}, {"s:d", "4"}}},
        {R"({"k": {"a": 1}, "kb": 3, "k": 4})", {{"k", "4"}, {"kb", "3"}}},
        {"/* c */ {\"a\": [1, 2,], // c\n \"b\": \"x,}\",}",
         {{"a:0", "1"}, {"a:1", "2"}, {"b", "x,}"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Settings::JsonFileSource::Parse(c.json), c.expected) << c.json;
    }
    // The top level must be one complete object. Empty text, a second object after the first and a
    // missing closing brace are refused as well.
    for (const char* notAnObject : {"[1]", "5", "\"s\"", "null", "", "{} {}", "{\"a\": 1"}) {
        EXPECT_THROW(Settings::JsonFileSource::Parse(notAnObject), std::invalid_argument)
            << notAnObject;
    }
}

namespace {
std::string Repeated(std::string_view piece, std::size_t times) {
    std::string text;
    // Reserving the full size first avoids repeated reallocation for the texts of 100,000 pieces
    // used below.
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// The top-level object and then `levels - 1` more, objects and arrays in turn.
std::string NestedJson(std::size_t levels) {
    // Three levels give {"a":[{"a":1}]}: an odd i opens an array, an even i an object. The count
    // must be at least 1, since levels - 1 would wrap around for 0.
    std::string text = "{\"a\":";
    for (std::size_t i = 1; i < levels; ++i) {
        text += i % 2 == 1 ? "[" : "{\"a\":";
    }
    text += "1";
    // Closes in reverse order with the same odd and even rule. The loop ends at i = 1 because the
    // outermost object is closed by the return.
    for (std::size_t i = levels - 1; i >= 1; --i) {
        text += i % 2 == 1 ? "]" : "}";
    }
    return text + "}";
}
}  // namespace

TEST(JsonFileSource, RefusesAFileNestedDeeperThanTheLimit) {
    const std::size_t limit = Settings::JsonFileSource::MaximumDepth;
    ASSERT_EQ(limit, 256u);
    auto deepest = Settings::JsonFileSource::Parse(NestedJson(limit));
    ASSERT_EQ(deepest.size(), 1u);
    // 256 levels give 256 key parts of one character with 255 colons between them: 255 * 2 + 1 =
    // 511.
    EXPECT_EQ(deepest.begin()->first.size(), (limit - 1) * 2 + 1);  // "a:0:a:0:...:a"
    EXPECT_EQ(deepest.begin()->second, "1");

    const std::string tooDeep[] = {
        NestedJson(limit + 1),
        // Deep enough to overflow the stack of a reader that recurses per level.
        Repeated("{\"a\":", 100'000) + "1" + Repeated("}", 100'000),
        "{\"a\":" + Repeated("[", 100'000) + Repeated("]", 100'000) + "}",
        "{\"a\":" + Repeated("[", 100'000),  // and not even closed
    };
    // The unclosed text must give the same message as the others, so the depth has to be noticed
    // before the missing ends are.
    for (const auto& text : tooDeep) {
        try {
            Settings::JsonFileSource::Parse(text);
            ADD_FAILURE() << text.size();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "the settings file is nested deeper than 256 levels");
        }
    }

    TestSupport::TempDir dir;
    dir.Write("deep.json", tooDeep[1]);
    try {
        Settings::JsonFileSource source(dir.File("deep.json"));
        FAIL();
    } catch (const Settings::SettingsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load configuration from file '" + dir.File("deep.json") + "'.");
        // The message names just the file, so the reason has to travel as the nested exception.
        // rethrow_if_nested would throw nothing, and fail this check, if it were lost.
        EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
    }
}

// Signs, blanks, fractions, hexadecimal and empty text all give nullopt; zero is a valid value.
TEST(ParseWholeSeconds, AcceptsOnlyPlainDigits) {
    EXPECT_EQ(Settings::ParseWholeSeconds("5"), 5);
    EXPECT_EQ(Settings::ParseWholeSeconds("0"), 0);
    for (const char* bad : {"-5", "5.0", " 5", "5 ", "+5", "", "five", "0x5"}) {
        EXPECT_EQ(Settings::ParseWholeSeconds(bad), std::nullopt) << bad;
    }
}

// An empty optional is distinct from false, so a caller can tell "0" or "no" from a real "FALSE".
TEST(ParseBool, AcceptsTrueAndFalseInAnyCaseOnly) {
    EXPECT_EQ(Settings::ParseBool("true"), true);
    EXPECT_EQ(Settings::ParseBool("FALSE"), false);
    EXPECT_EQ(Settings::ParseBool("False"), false);
    for (const char* other : {"", "0", "1", "no", " false", "false ", "f"}) {
        EXPECT_EQ(Settings::ParseBool(other), std::nullopt) << other;
    }
}
