#include "logging/LogLevel.h"

#include <array>
#include <stdexcept>

namespace Logging {

namespace {
constexpr std::array<std::string_view, 7> Names = {"Trace",   "Debug", "Information", "Warning",
                                                   "Error",   "Critical", "None"};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}
}  // namespace

LogLevel ParseLogLevel(std::string_view text) {
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (EqualsIgnoreCase(text, Names[i])) {
            return static_cast<LogLevel>(i);
        }
    }
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') {
        return static_cast<LogLevel>(text[0] - '0');
    }
    throw std::invalid_argument("Configuration value '" + std::string(text) + "' is not supported.");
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
    return "none";
}

}  // namespace Logging
