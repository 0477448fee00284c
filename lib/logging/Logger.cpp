/*
 * Carries a record from a Logger through the factory's filters to the destinations. Logger::Log
 * packs its arguments into an entry under the logger's category, and LoggerFactory::Write offers
 * that entry to each destination in the order they were added. The mutex guards the rules and the
 * destination list, which readers copy before using them.
 */
#include "logging/Logger.h"

namespace Logging {

void LoggerFactory::AddDestination(std::shared_ptr<LogDestination> destination) {
    std::lock_guard lock(mutex_);
    destinations_.push_back(std::move(destination));
}

void LoggerFactory::SetRules(FilterRules rules) {
    // Built before the lock is taken, so the mutex covers little more than a pointer move. Readers
    // that hold the previous rules keep them alive until they finish.
    auto shared = std::make_shared<const FilterRules>(std::move(rules));
    std::lock_guard lock(mutex_);
    rules_ = std::move(shared);
}

std::shared_ptr<const FilterRules> LoggerFactory::Rules() const {
    std::lock_guard lock(mutex_);
    return rules_;
}

bool LoggerFactory::IsEnabled(std::string_view category, LogLevel level) const {
    std::shared_ptr<const FilterRules> rules;
    std::vector<std::shared_ptr<LogDestination>> destinations;
    {
        std::lock_guard lock(mutex_);
        rules = rules_;
        destinations = destinations_;
    }
    for (const auto& destination : destinations) {
        if (rules->Passes(destination->Name(), category, level)) {
            return true;
        }
    }
    return false;
}

void LoggerFactory::Write(LogEntry entry) const {
    std::shared_ptr<const FilterRules> rules;
    std::vector<std::shared_ptr<LogDestination>> destinations;
    {
        // The lock ends with this block, so a slow destination does not hold up other threads, and
        // rules set meanwhile apply from the next record on.
        std::lock_guard lock(mutex_);
        rules = rules_;
        destinations = destinations_;
    }
    bool formatted = false;
    for (const auto& destination : destinations) {
        if (!rules->Passes(destination->Name(), entry.category, entry.level)) {
            continue;
        }
        // The message is made at most once, and not at all when the filters stop the record
        // everywhere.
        if (!formatted) {
            entry.message = FormatTemplate(entry.messageTemplate, entry.arguments);
            formatted = true;
        }
        destination->Write(entry);
    }
}

bool Logger::IsEnabled(LogLevel level) const {
    // A logger without a factory reports every level as disabled, and Log then drops the record.
    return factory_ != nullptr && factory_->IsEnabled(category_, level);
}

void Logger::Log(LogLevel level, int eventId, std::string_view messageTemplate,
                 std::vector<std::string> arguments, std::exception_ptr error) const {
    if (factory_ == nullptr) {
        return;
    }
    LogEntry entry;
    entry.level = level;
    entry.category = category_;
    entry.eventId = eventId;
    entry.messageTemplate = std::string(messageTemplate);
    entry.arguments = std::move(arguments);
    entry.error = std::move(error);
    factory_->Write(std::move(entry));
}

}  // namespace Logging
