#pragma once

#include <string_view>

#include "logging/LogEntry.h"

namespace Logging {

// Where records go (the console, the event log, a test's recorder). Write is called for each
// record that the filters let through to this destination; it may be called from any thread.
class LogDestination {
public:
    virtual ~LogDestination() = default;
    // The name by which the "Logging" settings address this destination.
    virtual std::string_view Name() const = 0;
    virtual void Write(const LogEntry& entry) = 0;
};

}  // namespace Logging
