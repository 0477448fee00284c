#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogDestination.h"
#include "platform/EventLog.h"

namespace Logging {

// Writes each record that reaches it as entries of the system's event log (the log
// "Application" on Windows, syslog on Linux; see platform/EventLog.h).
//
// Source: a program that does not run as a service writes under the console source it was made
// with, and then every entry carries the event id 1000; a service writes under its application
// name, each entry with the record's own event id. Entry type: warning for a warning, error for an
// error or a critical record, information for the rest.
//
// A text too long for one entry is cut into several, joined by "..." at each cut. After a
// security refusal the destination writes nothing more for the rest of the process and makes one
// attempt to say so in an error entry under the source "Application". Other write failures lose
// that record's entry and nothing else: the console keeps the record, and the next one is tried.
class EventLogDestination : public LogDestination {
public:
    static constexpr std::string_view DestinationName = "EventLog";
    static constexpr int ConsoleSourceEventId = 1000;
    static constexpr const char* RefusalSource = "Application";
    // The longest text of one entry, counted in UTF-16 code units as the Windows event log does.
    static constexpr std::size_t MaximumEntryLength = 31839;

    using Writer = std::function<void(const Platform::EventLogEntry&)>;

    explicit EventLogDestination(std::string consoleSource,
                                 Writer writer = Platform::WriteEventLogEntry);

    // From now on entries go under the application's name with the records' event ids.
    void UseApplicationSource(std::string applicationName);
    std::string Source() const;

    std::string_view Name() const override { return DestinationName; }
    void Write(const LogEntry& entry) override;

    // The entry text of a record: "Category: ", "EventId: ", an empty line, the message, and for
    // an attached failure an empty line, "Exception: " and the failure's full text; every line
    // ends in CR LF.
    static std::string FormatText(const LogEntry& entry);
    // The texts of the entries that one text becomes.
    static std::vector<std::string> Split(std::string_view text);
    static Platform::EventLogEntryType EntryTypeOf(LogLevel level);
    // The text of the error entry written after a security refusal.
    static std::string RefusalText(std::string_view source, std::string_view refusal);

private:
    Writer writer_;
    mutable std::mutex mutex_;
    std::string source_;
    bool useRecordEventIds_ = false;
    bool refused_ = false;
};

}  // namespace Logging
