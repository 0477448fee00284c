#pragma once

#include <exception>
#include <string>
#include <vector>

#include "logging/LogLevel.h"

namespace Logging {

// One record as it reaches the destinations: the template with its arguments in order, the
// message made from them, and the attached failure, if any.
struct LogEntry {
    LogLevel level = LogLevel::Information;
    std::string category;
    int eventId = 0;
    std::string messageTemplate;
    std::vector<std::string> arguments;
    std::string message;
    std::exception_ptr error;
};

// Fills the named placeholders of a template in order ("{path}" takes the first argument, and so
// on); "{{" and "}}" stand for literal braces. A placeholder without an argument stays as written.
std::string FormatTemplate(std::string_view messageTemplate,
                           const std::vector<std::string>& arguments);

}  // namespace Logging
