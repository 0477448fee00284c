#include "platform/EventLog.h"

#include <syslog.h>

#include <mutex>
#include <set>

namespace Platform {

namespace {

int PriorityOf(EventLogEntryType type) {
    switch (type) {
        case EventLogEntryType::Warning:
            return LOG_WARNING;
        case EventLogEntryType::Error:
            return LOG_ERR;
        case EventLogEntryType::Information:
            break;
    }
    return LOG_INFO;
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

std::mutex syslogMutex;
// syslog keeps the pointer that openlog was given, so each ident lives as long as the process;
// the set is never destroyed for the same reason (a record may be written during exit).
std::set<std::string>* const idents = new std::set<std::string>();
const std::string* currentIdent = nullptr;

}  // namespace

void WriteEventLogEntry(const EventLogEntry& entry) {
    std::string text = WithoutCarriageReturns(entry.text);
    std::lock_guard lock(syslogMutex);
    const std::string& ident = *idents->insert(entry.source).first;
    if (currentIdent != &ident) {
        // One openlog per change of source: the process has one ident at a time.
        openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
        currentIdent = &ident;
    }
    syslog(PriorityOf(entry.type), "%s", text.c_str());
}

}  // namespace Platform
