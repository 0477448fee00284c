#pragma once

#include <string>
#include <string_view>

namespace Logging {

enum class LogLevel {
    Trace = 0,
    Debug = 1,
    Information = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    None = 6
};

// A level written as its name (any case) or its number 0 to 6. Throws std::invalid_argument with
// "Configuration value '{0}' is not supported." for anything else.
LogLevel ParseLogLevel(std::string_view text);

// The console's short label: "trce", "dbug", "info", "warn", "fail", "crit".
std::string_view ShortLabel(LogLevel level);

}  // namespace Logging
