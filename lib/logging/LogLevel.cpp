/*
 * Turns the text of a configured level into its enum value, and a level into its console label.
 */
#include "logging/LogLevel.h"

#include <array>
#include <stdexcept>

#include "text/Ascii.h"

namespace Logging {

namespace {
// The order must follow LogLevel's values, because ParseLogLevel casts the index: "Warning" at
// index 3 becomes LogLevel::Warning.
constexpr std::array<std::string_view, 7> Names = {"Trace", "Debug",    "Information", "Warning",
                                                   "Error", "Critical", "None"};

}  // namespace

LogLevel ParseLogLevel(std::string_view text) {
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (Text::EqualsIgnoreAsciiCase(text, Names[i])) {
            return static_cast<LogLevel>(i);
        }
    }
    // The text must be exactly one character, so "06" and "10" are refused and an empty text never
    // reaches text[0].
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') {
        return static_cast<LogLevel>(text[0] - '0');
    }
    throw std::invalid_argument("Configuration value '" + std::string(text) +
                                "' is not supported.");
}

std::string_view ShortLabel(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "trce";
        case LogLevel::Debug:
            return "dbug";
        case LogLevel::Information:
            return "info";
        case LogLevel::Warning:
            return "warn";
        case LogLevel::Error:
            return "fail";
        case LogLevel::Critical:
            return "crit";
        case LogLevel::None:
            break;
    }
    // Reached by None and by a value outside the enum.
    return "none";
}

}  // namespace Logging
