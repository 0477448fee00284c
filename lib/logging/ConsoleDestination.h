#pragma once

#include <cstdio>
#include <mutex>

#include "logging/LogDestination.h"

namespace Logging {

// Writes each record as "info: Category[EventId]" and then the message on the next line,
// indented by six blanks, and the attached failure likewise. Only the label is coloured, and only
// when the stream is a terminal. Each record is flushed at once. Control characters (other than
// the line breaks LF and CR LF), the C1 controls, U+2028, U+2029 and bytes that are no UTF-8 are
// written in a visible inert form ("\u001B", "\xFF"), so no text can drive the terminal.
class ConsoleDestination : public LogDestination {
public:
    static constexpr std::string_view DestinationName = "Console";

    explicit ConsoleDestination(std::FILE* stream = stdout);
    ConsoleDestination(std::FILE* stream, bool colour);

    std::string_view Name() const override { return DestinationName; }
    void Write(const LogEntry& entry) override;

    // The text of one record without colour, as it is written.
    static std::string Format(const LogEntry& entry);

private:
    std::FILE* stream_;
    bool colour_;
    std::mutex mutex_;
};

}  // namespace Logging
