#include "logging/EventLogDestination.h"

#include "logging/ErrorText.h"
#include "text/Utf8.h"

namespace Logging {

namespace {

constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view Continuation = "...";
constexpr std::size_t FirstPartLength =
    EventLogDestination::MaximumEntryLength - Continuation.size();
constexpr std::size_t MiddlePartLength =
    EventLogDestination::MaximumEntryLength - 2 * Continuation.size();
// The last part begins with "..." and must fit in one entry too.
constexpr std::size_t LastPartLength = FirstPartLength;

// Appends the text with each bare LF made CR LF, so that every line of an entry ends alike.
void AppendWithCrLf(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
}

struct Piece {
    std::size_t bytes = 0;
    std::size_t units = 0;
};

std::size_t UnitsOf(char32_t codePoint) {
    return codePoint >= 0x10000 ? 2 : 1;
}

// The longest run from `position` of at most maxUnits UTF-16 code units that ends on a character
// boundary (a character is never cut in two).
Piece Take(std::string_view text, std::size_t position, std::size_t maxUnits) {
    Piece piece;
    while (position + piece.bytes < text.size()) {
        Text::Utf8Sequence next = Text::ReadUtf8(text, position + piece.bytes);
        std::size_t units = UnitsOf(next.codePoint);
        if (piece.units + units > maxUnits) {
            break;
        }
        piece.bytes += next.length;
        piece.units += units;
    }
    return piece;
}

std::size_t CountUnits(std::string_view text) {
    return Take(text, 0, text.size() * 2 + 1).units;
}

}  // namespace

EventLogDestination::EventLogDestination(std::string consoleSource, Writer writer)
    : writer_(std::move(writer)), source_(std::move(consoleSource)) {}

void EventLogDestination::UseApplicationSource(std::string applicationName) {
    std::lock_guard lock(mutex_);
    source_ = std::move(applicationName);
    useRecordEventIds_ = true;
}

std::string EventLogDestination::Source() const {
    std::lock_guard lock(mutex_);
    return source_;
}

Platform::EventLogEntryType EventLogDestination::EntryTypeOf(LogLevel level) {
    switch (level) {
        case LogLevel::Warning:
            return Platform::EventLogEntryType::Warning;
        case LogLevel::Error:
        case LogLevel::Critical:
            return Platform::EventLogEntryType::Error;
        default:
            return Platform::EventLogEntryType::Information;
    }
}

std::string EventLogDestination::FormatText(const LogEntry& entry) {
    std::string text;
    text += "Category: ";
    text += entry.category;
    text += LineEnd;
    text += "EventId: ";
    text += std::to_string(entry.eventId);
    text += LineEnd;
    // Logging scopes would follow here, one line each; this facility has none.
    text += LineEnd;
    AppendWithCrLf(text, entry.message);
    text += LineEnd;
    if (entry.error) {
        text += LineEnd;
        text += "Exception: ";
        text += LineEnd;
        AppendWithCrLf(text, DescribeError(entry.error));
        text += LineEnd;
    }
    return text;
}

std::vector<std::string> EventLogDestination::Split(std::string_view text) {
    std::size_t remaining = CountUnits(text);
    if (remaining <= MaximumEntryLength) {
        return {std::string(text)};
    }
    std::vector<std::string> parts;
    Piece first = Take(text, 0, FirstPartLength);
    parts.push_back(std::string(text.substr(0, first.bytes)) + std::string(Continuation));
    std::size_t position = first.bytes;
    remaining -= first.units;
    while (remaining > LastPartLength) {
        Piece middle = Take(text, position, MiddlePartLength);
        parts.push_back(std::string(Continuation) +
                        std::string(text.substr(position, middle.bytes)) +
                        std::string(Continuation));
        position += middle.bytes;
        remaining -= middle.units;
    }
    parts.push_back(std::string(Continuation) + std::string(text.substr(position)));
    return parts;
}

std::string EventLogDestination::RefusalText(std::string_view source, std::string_view refusal) {
    std::string text = "The events of the source '";
    text += source;
    text += "' cannot be written to the event log: ";
    text += refusal;
    return text;
}

void EventLogDestination::Write(const LogEntry& entry) {
    std::string text = FormatText(entry);
    std::lock_guard lock(mutex_);  // keeps the parts of one record together
    if (refused_) {
        return;
    }
    Platform::EventLogEntry out;
    out.source = source_;
    out.type = EntryTypeOf(entry.level);
    out.eventId = useRecordEventIds_ ? entry.eventId : ConsoleSourceEventId;
    for (auto& part : Split(text)) {
        out.text = std::move(part);
        try {
            writer_(out);
        } catch (const Platform::EventLogAccessDenied& refusal) {
            refused_ = true;
            Platform::EventLogEntry notice;
            notice.source = RefusalSource;
            notice.type = Platform::EventLogEntryType::Error;
            notice.eventId = 0;
            notice.text = RefusalText(source_, refusal.what());
            try {
                writer_(notice);
            } catch (...) {
                // Nothing more can be done; the console still has every record.
            }
            return;
        } catch (...) {
            return;  // this record's entry is lost; the next record is tried again
        }
    }
}

}  // namespace Logging
