/*
 * Builds a record's message in one pass over the template, filling placeholders by position and
 * never rescanning the inserted arguments.
 */
#include "logging/LogEntry.h"

namespace Logging {

std::string FormatTemplate(std::string_view messageTemplate,
                           const std::vector<std::string>& arguments) {
    std::string result;
    result.reserve(messageTemplate.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < messageTemplate.size(); ++i) {
        char c = messageTemplate[i];
        // Doubled braces are tested first, so "{{{a}}}" with the argument "x" gives "{x}".
        if ((c == '{' || c == '}') && i + 1 < messageTemplate.size() &&
            messageTemplate[i + 1] == c) {
            result += c;
            ++i;
            continue;
        }
        if (c == '{') {
            auto close = messageTemplate.find('}', i + 1);
            // The name between the braces is not looked at, so a repeated name takes the next
            // argument.
            if (close != std::string_view::npos && next < arguments.size()) {
                result += arguments[next++];
                i = close;
                continue;
            }
        }
        result += c;
    }
    return result;
}

}  // namespace Logging
