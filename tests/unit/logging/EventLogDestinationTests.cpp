/*
 * Drives the event log destination against a fake writer, so no real event log is needed. Record
 * builds the input, the destination formats it, splits it where it is too long and hands each part
 * to the RecordingWriter, whose entries and call count the tests then inspect. Formatting and
 * splitting are also called directly, as static functions. Two switches of the writer choose the
 * calls that throw, and the tests use them to tell a refusal, which ends the destination, from
 * other failures, which do not.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "logging/EventLogDestination.h"

using Logging::EventLogDestination;
using Logging::LogLevel;
using Platform::EventLogEntry;
using Platform::EventLogEntryType;

namespace {

constexpr const char* ConsoleSource = "VantorelTest-Console";

// Records the entries that the destination writes; can refuse or fail on chosen calls.
struct RecordingWriter {
    // Holds accepted entries only; a call that throws adds none.
    std::vector<EventLogEntry> entries;
    int calls = 0;
    int refuseCall = -1;    // this call fails with a security refusal
    int failFromCall = -1;  // this call and all later ones fail otherwise

    // The returned function points back to this object, so the recorder must outlive the
    // destination that uses it, and its switches can still be changed once the destination is
    // built.
    EventLogDestination::Writer Writer() {
        return [this](const EventLogEntry& entry) {
            int call = calls++;
            // Tested before the general failure, so a call that both switches select is refused.
            if (call == refuseCall) {
                throw Platform::EventLogAccessDenied(5, std::system_category(), "ReportEventW");
            }
            if (failFromCall >= 0 && call >= failFromCall) {
                throw std::runtime_error("the event log is full");
            }
            entries.push_back(entry);
        };
    }
};

Logging::LogEntry Record(LogLevel level, std::string message, int eventId = 0) {
    Logging::LogEntry entry;
    entry.level = level;
    entry.category = "Vantorel25.Worker";
    entry.eventId = eventId;
    entry.message = std::move(message);
    return entry;
}

std::size_t Utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so each character
        // counts once, at its lead byte. A lead byte from 0xF0 starts a four-byte character, which
        // needs a surrogate pair: "é€😀" gives 1 + 1 + 2 = 4.
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// The text again, from the parts without the "..." that join them.
std::string Rejoin(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (i > 0) {
            EXPECT_EQ(part.substr(0, 3), "...");
            part.remove_prefix(3);
        }
        if (i + 1 < parts.size()) {
            EXPECT_EQ(part.substr(part.size() - 3), "...");
            part.remove_suffix(3);
        }
        text += part;
    }
    return text;
}

}  // namespace

TEST(EventLogDestination, FormatsCategoryEventIdMessageAndErrorWithCrLf) {
    auto entry = Record(LogLevel::Warning, "hostname.txt not found at /opt/x/hostname.txt", 0);
    EXPECT_EQ(EventLogDestination::FormatText(entry),
              "Category: Vantorel25.Worker\r\nEventId: 0\r\n\r\nhostname.txt not found at "
              "/opt/x/hostname.txt\r\n");

    // A lone line feed and an existing CR LF both come out as one CR LF, so nothing is doubled.
    entry = Record(LogLevel::Error, "first\nsecond\r\nthird", 9);
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (...) {
        entry.error = std::current_exception();
    }
    EXPECT_EQ(EventLogDestination::FormatText(entry),
              "Category: Vantorel25.Worker\r\nEventId: 9\r\n\r\nfirst\r\nsecond\r\nthird\r\n"
              "\r\nException: \r\nstd::logic_error: outer\r\n ---> std::runtime_error: inner\r\n");
}

TEST(EventLogDestination, SplitsLongTextsAtTheEntryLimit) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> partLengths;
    };
    // The limit is 31839 units. A part that is not the last spends three on its closing dots, so
    // the first carries 31836 characters and a middle one, with dots on both sides, 31833. In the
    // third case 10 characters remain, and 10 + 3 gives 13.
    const Case cases[] = {
        {31839, {31839}},
        {31840, {31839, 7}},  // the first 31836 characters and "...", then "..." and 4
        {31836 + 31833 + 10, {31839, 31839, 13}},
        // Exactly 31837 left after a cut: "..." and those would make 31840, one too many.
        {31836 + 31837, {31839, 31839, 7}},
    };
    for (const auto& c : cases) {
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i) {
            // A repeating alphabet rather than one letter, so that text lost, doubled or swapped
            // at a cut shows in the rejoined result.
            text += static_cast<char>('a' + i % 26);
        }
        auto parts = EventLogDestination::Split(text);
        std::vector<std::size_t> lengths;
        for (const auto& part : parts) {
            lengths.push_back(part.size());
        }
        EXPECT_EQ(lengths, c.partLengths) << c.length;
        if (parts.size() > 1) {
            EXPECT_EQ(parts[0], text.substr(0, 31836) + "...");
            EXPECT_EQ(Rejoin(parts), text) << c.length;
        }
    }
    std::string text(31840, 'x');
    EXPECT_EQ(EventLogDestination::Split(text).back(), "...xxxx");
}

TEST(EventLogDestination, CountsUtf16UnitsAndNeverCutsACharacter) {
    // "😀" is two UTF-16 units; one sits across the first cut at 31836.
    std::string text(31835, 'a');
    // The pair would fill units 31836 and 31837, so a cut after 31836 would halve it. The cut
    // moves back by one, leaving a first part of 31835 + 3 = 31838 units.
    text += "😀";
    text += std::string(100, 'b');
    auto parts = EventLogDestination::Split(text);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], std::string(31835, 'a') + "...");
    EXPECT_EQ(parts[1].substr(0, 7), "...😀");
    EXPECT_EQ(Rejoin(parts), text);
    for (const auto& part : parts) {
        EXPECT_LE(Utf16Length(part), EventLogDestination::MaximumEntryLength);
    }
    // 31839 units in fewer bytes-per-unit terms still make one entry.
    std::string wide;
    // 10613 rounds give 31839 units but 63678 bytes, so a limit counted in bytes would split this
    // text.
    for (int i = 0; i < 31839 / 3; ++i) {
        wide += "é€a";  // 2 + 3 + 1 bytes, 3 units
    }
    EXPECT_EQ(EventLogDestination::Split(wide).size(), 1u);
}

TEST(EventLogDestination, EntryTypeFollowsTheLevel) {
    struct Case {
        LogLevel level;
        EventLogEntryType type;
    };
    const Case cases[] = {
        {LogLevel::Trace, EventLogEntryType::Information},
        {LogLevel::Debug, EventLogEntryType::Information},
        {LogLevel::Information, EventLogEntryType::Information},
        {LogLevel::Warning, EventLogEntryType::Warning},
        {LogLevel::Error, EventLogEntryType::Error},
        {LogLevel::Critical, EventLogEntryType::Error},
    };
    for (const auto& c : cases) {
        RecordingWriter writer;
        EventLogDestination destination(ConsoleSource, writer.Writer());
        destination.Write(Record(c.level, "message"));
        ASSERT_EQ(writer.entries.size(), 1u);
        EXPECT_EQ(writer.entries[0].type, c.type) << static_cast<int>(c.level);
    }
}

TEST(EventLogDestination, TheDefaultSourceTakesEventId1000AndTheApplicationTheRecordsId) {
    RecordingWriter writer;
    EventLogDestination destination(ConsoleSource, writer.Writer());
    EXPECT_STREQ(destination.Name().data(), "EventLog");
    destination.Write(Record(LogLevel::Error, "failed", 9));
    ASSERT_EQ(writer.entries.size(), 1u);
    EXPECT_EQ(writer.entries[0].source, ConsoleSource);
    EXPECT_EQ(writer.entries[0].eventId, 1000);
    EXPECT_NE(writer.entries[0].text.find("EventId: 9\r\n"), std::string::npos);  // the record's id

    // From here on the id given to the event log is the record's own, zero included; before, the
    // record's id survives only inside the text.
    destination.UseApplicationSource("Vantorel25");
    destination.Write(Record(LogLevel::Error, "failed", 9));
    destination.Write(Record(LogLevel::Warning, "warned", 0));
    ASSERT_EQ(writer.entries.size(), 3u);
    EXPECT_EQ(writer.entries[1].source, "Vantorel25");
    EXPECT_EQ(writer.entries[1].eventId, 9);
    EXPECT_EQ(writer.entries[2].eventId, 0);
}

TEST(EventLogDestination, ALongRecordBecomesSeveralEntriesOfTheSameKind) {
    RecordingWriter writer;
    EventLogDestination destination(ConsoleSource, writer.Writer());
    // With 43 characters of heading and a closing line break the text has 40045, so the first
    // entry takes 31836 and the second the other 8209 behind its dots.
    destination.Write(Record(LogLevel::Warning, std::string(40000, 'w')));
    ASSERT_EQ(writer.entries.size(), 2u);
    for (const auto& entry : writer.entries) {
        EXPECT_EQ(entry.type, EventLogEntryType::Warning);
        EXPECT_EQ(entry.eventId, 1000);
    }
    EXPECT_EQ(writer.entries[0].text.substr(0, 10), "Category: ");
}

TEST(EventLogDestination, ARefusalStopsTheDestinationAfterOneNoticeUnderApplication) {
    RecordingWriter writer;
    // Call 0, the record itself, is refused; call 1 is the notice, which is let through.
    writer.refuseCall = 0;
    EventLogDestination destination(ConsoleSource, writer.Writer());
    destination.UseApplicationSource("Vantorel25");
    EXPECT_NO_THROW(destination.Write(Record(LogLevel::Warning, "first")));
    ASSERT_EQ(writer.entries.size(), 1u);
    EXPECT_EQ(writer.entries[0].source, "Application");
    EXPECT_EQ(writer.entries[0].type, EventLogEntryType::Error);
    // Built with the same arguments as the writer's exception, because the wording of a system
    // error code differs between platforms.
    std::string refusal =
        Platform::EventLogAccessDenied(5, std::system_category(), "ReportEventW").what();
    EXPECT_EQ(
        writer.entries[0].text,
        "The events of the source 'Vantorel25' cannot be written to the event log: " + refusal);

    destination.Write(Record(LogLevel::Error, "second"));
    destination.Write(Record(LogLevel::Critical, "third"));
    EXPECT_EQ(writer.calls, 2);  // nothing more was tried
}

TEST(EventLogDestination, AFailedNoticeAndOtherFailuresReachNoCaller) {
    RecordingWriter refusedTwice;
    refusedTwice.refuseCall = 0;
    refusedTwice.failFromCall = 1;  // the notice fails too
    EventLogDestination refused(ConsoleSource, refusedTwice.Writer());
    EXPECT_NO_THROW(refused.Write(Record(LogLevel::Warning, "first")));
    EXPECT_NO_THROW(refused.Write(Record(LogLevel::Warning, "second")));
    // The first write uses both calls, record and notice; the second makes none, so even a failed
    // notice leaves the destination stopped.
    EXPECT_EQ(refusedTwice.calls, 2);

    RecordingWriter full;
    full.failFromCall = 0;
    EventLogDestination failing(ConsoleSource, full.Writer());
    EXPECT_NO_THROW(failing.Write(Record(LogLevel::Warning, "lost")));
    full.failFromCall = -1;
    failing.Write(Record(LogLevel::Warning, "kept"));  // an ordinary failure does not stop it
    ASSERT_EQ(full.entries.size(), 1u);
    EXPECT_NE(full.entries[0].text.find("kept"), std::string::npos);
}
