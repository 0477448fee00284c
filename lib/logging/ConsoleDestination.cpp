#include "logging/ConsoleDestination.h"

#include "platform/Terminal.h"

namespace Logging {

namespace {

constexpr std::string_view Indent = "      ";

void AppendIndented(std::string& out, std::string_view text) {
    out += Indent;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += Indent;
        }
    }
    out += '\n';
}

// Foreground and background of the label, as ANSI sequences.
std::string_view LabelColour(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
        case LogLevel::Debug:
            return "\x1b[37m\x1b[40m";  // gray on black
        case LogLevel::Information:
            return "\x1b[32m\x1b[40m";  // dark green on black
        case LogLevel::Warning:
            return "\x1b[1m\x1b[33m\x1b[40m";  // yellow on black
        case LogLevel::Error:
            return "\x1b[30m\x1b[41m";  // black on dark red
        case LogLevel::Critical:
            return "\x1b[1m\x1b[37m\x1b[41m";  // white on dark red
        case LogLevel::None:
            break;
    }
    return "";
}

constexpr std::string_view ResetColour = "\x1b[39m\x1b[22m\x1b[49m";

std::string FormatBody(const LogEntry& entry) {
    std::string out;
    out += ": ";
    out += entry.category;
    out += '[';
    out += std::to_string(entry.eventId);
    out += "]\n";
    AppendIndented(out, entry.message);
    if (entry.error) {
        AppendIndented(out, DescribeError(entry.error));
    }
    return out;
}

}  // namespace

ConsoleDestination::ConsoleDestination(std::FILE* stream)
    : ConsoleDestination(stream, Platform::EnableColourOutput(stream)) {}

ConsoleDestination::ConsoleDestination(std::FILE* stream, bool colour)
    : stream_(stream), colour_(colour) {}

std::string ConsoleDestination::Format(const LogEntry& entry) {
    return std::string(ShortLabel(entry.level)) + FormatBody(entry);
}

void ConsoleDestination::Write(const LogEntry& entry) {
    std::string text;
    if (colour_) {
        text += LabelColour(entry.level);
        text += ShortLabel(entry.level);
        text += ResetColour;
        text += FormatBody(entry);
    } else {
        text = Format(entry);
    }
    std::lock_guard lock(mutex_);
    // A console whose reader has gone (a closed pipe) loses the record and nothing else.
    bool written = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
    if (std::fflush(stream_) != 0 || !written) {
        std::clearerr(stream_);
    }
}

}  // namespace Logging
