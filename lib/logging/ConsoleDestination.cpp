#include "logging/ConsoleDestination.h"

#include <cstdio>

#include "logging/ErrorText.h"
#include "platform/Terminal.h"
#include "text/Utf8.h"

namespace Logging {

namespace {

constexpr std::string_view Indent = "      ";

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    out += buffer;
}

// Characters that a terminal acts on or breaks a line at: the C0 controls, DEL, the C1 controls
// and the Unicode line and paragraph separators. Texts from outside (an answer's body, a reason
// phrase) must not move the cursor, rewrite a line or send the terminal a command.
bool IsActive(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The text with every line break (LF or CR LF) followed by the indent, and every other active
// character, and every byte that is no UTF-8, shown in a visible inert form ("\u001B", "\xFF").
void AppendIndented(std::string& out, std::string_view text) {
    out += Indent;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            std::size_t length = c == '\r' ? 2 : 1;
            out.append(text, i, length);
            out += Indent;
            i += length;
            continue;
        }
        Text::Utf8Sequence sequence = Text::ReadUtf8(text, i);
        if (!sequence.valid) {
            for (std::size_t k = 0; k < sequence.length; ++k) {
                AppendHex(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
            }
        } else if (IsActive(sequence.codePoint)) {
            AppendHex(out, "\\u", static_cast<unsigned>(sequence.codePoint), 4);
        } else {
            out.append(text, i, sequence.length);
        }
        i += sequence.length;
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
    Platform::WriteConsoleText(stream_, text);
}

}  // namespace Logging
