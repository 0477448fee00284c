#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/FilterRules.h"
#include "logging/LogDestination.h"
#include "logging/LogEntry.h"

namespace Logging {

// Owns the destinations and the filter rules. Rules may be replaced while records are written
// (a settings reload); each record sees one consistent set.
class LoggerFactory {
public:
    void AddDestination(std::shared_ptr<LogDestination> destination);
    void SetRules(FilterRules rules);
    std::shared_ptr<const FilterRules> Rules() const;

    void Write(LogEntry entry) const;
    bool IsEnabled(std::string_view category, LogLevel level) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LogDestination>> destinations_;
    std::shared_ptr<const FilterRules> rules_ = std::make_shared<FilterRules>();
};

inline std::string ToLogText(std::string value) {
    return value;
}
inline std::string ToLogText(std::string_view value) {
    return std::string(value);
}
inline std::string ToLogText(const char* value) {
    return value;
}
template <typename T>
requires std::is_integral_v<T> std::string ToLogText(T value) {
    return std::to_string(value);  // decimal digits, independent of regional settings
}

// A cheap handle that writes records of one category. Writing a record can fail (a destination
// that cannot write); that failure reaches the caller.
class Logger {
public:
    Logger() = default;
    Logger(std::shared_ptr<const LoggerFactory> factory, std::string category)
        : factory_(std::move(factory)), category_(std::move(category)) {}

    const std::string& Category() const { return category_; }
    bool IsEnabled(LogLevel level) const;

    void Log(LogLevel level, int eventId, std::string_view messageTemplate,
             std::vector<std::string> arguments = {}, std::exception_ptr error = nullptr) const;

    template <typename... Args>
    void LogInformation(std::string_view messageTemplate, Args&&... args) const {
        Log(LogLevel::Information, 0, messageTemplate, {ToLogText(std::forward<Args>(args))...});
    }
    template <typename... Args>
    void LogWarning(std::string_view messageTemplate, Args&&... args) const {
        Log(LogLevel::Warning, 0, messageTemplate, {ToLogText(std::forward<Args>(args))...});
    }
    template <typename... Args>
    void LogError(std::string_view messageTemplate, Args&&... args) const {
        Log(LogLevel::Error, 0, messageTemplate, {ToLogText(std::forward<Args>(args))...});
    }
    // An error record with the failure attached.
    template <typename... Args>
    void LogError(std::exception_ptr error, std::string_view messageTemplate,
                  Args&&... args) const {
        Log(LogLevel::Error, 0, messageTemplate, {ToLogText(std::forward<Args>(args))...},
            std::move(error));
    }

private:
    std::shared_ptr<const LoggerFactory> factory_;
    std::string category_;
};

}  // namespace Logging
