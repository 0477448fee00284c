#pragma once

// Entries in the system's event log.
//
// Windows: the log "Application" of the local machine, through RegisterEventSourceW, ReportEventW
// and DeregisterEventSource. A source that was never registered still writes (the Event Viewer
// then shows its text after a note that the source's descriptions are missing); registering one
// needs administrator rights and belongs to the installation, not to this program.
//
// Linux has no such log; the closest facility is syslog(3): ident = source, facility LOG_DAEMON,
// priority from the entry type (info, warning, err). The event id has no place there and is
// dropped; the entry text keeps it when the caller writes it into the text. CR LF line ends become
// LF, since the journal shows a message holding CR as a blob instead of text.

#include <string>
#include <system_error>

namespace Platform {

enum class EventLogEntryType { Information, Warning, Error };

struct EventLogEntry {
    std::string source;
    EventLogEntryType type = EventLogEntryType::Information;
    int eventId = 0;
    std::string text;  // UTF-8
};

// The log refused the entry for lack of rights (ERROR_ACCESS_DENIED on Windows).
class EventLogAccessDenied : public std::system_error {
public:
    using std::system_error::system_error;
};

// Writes one entry. Throws EventLogAccessDenied for a security refusal and std::system_error for
// any other failure. Safe to call from any thread.
void WriteEventLogEntry(const EventLogEntry& entry);

}  // namespace Platform
