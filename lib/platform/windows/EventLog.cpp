/*
 * Writes one entry to the Windows event log by registering the source, reporting the text as the
 * entry's only string and releasing the handle again. Failures leave as exceptions that carry the
 * Windows error code, with a type of its own for denied access.
 */
#include "platform/EventLog.h"

#include <windows.h>

#include "platform/WideText.h"

namespace Platform {

namespace {

WORD TypeOf(EventLogEntryType type) {
    switch (type) {
        case EventLogEntryType::Warning:
            return EVENTLOG_WARNING_TYPE;
        case EventLogEntryType::Error:
            return EVENTLOG_ERROR_TYPE;
        case EventLogEntryType::Information:
            break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

// Reads the thread's last error, so no other system call may come between the failure and this
// call.
[[noreturn]] void ThrowLastError(const char* what) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
        throw EventLogAccessDenied(static_cast<int>(code), std::system_category(), what);
    }
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

}  // namespace

void WriteEventLogEntry(const EventLogEntry& entry) {
    std::wstring source = Windows::ToWide(entry.source);
    std::wstring text = Windows::ToWide(entry.text);
    // Entries are few (warnings and above), so a handle per entry costs nothing worth keeping.
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (log == nullptr) {
        ThrowLastError("RegisterEventSourceW");
    }
    const wchar_t* strings[] = {text.c_str()};
    BOOL written = ReportEventW(log, TypeOf(entry.type), 0, static_cast<DWORD>(entry.eventId),
                                nullptr, 1, 0, strings, nullptr);
    // Saved here because DeregisterEventSource may overwrite the last error, which ThrowLastError
    // reads.
    DWORD failure = written ? ERROR_SUCCESS : GetLastError();
    DeregisterEventSource(log);
    if (!written) {
        SetLastError(failure);
        ThrowLastError("ReportEventW");
    }
}

}  // namespace Platform
