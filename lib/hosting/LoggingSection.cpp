/*
 * Turns settings keys into log filter rules. Each key is split at its colons, and the position of
 * "LogLevel" among the parts decides whether the rule holds for one destination or for all. Keys
 * of another shape are skipped, but a bad category or level throws, so no rules are returned at
 * all.
 */
#include "hosting/LoggingSection.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/EventLogDestination.h"

namespace Hosting {

namespace {

std::vector<std::string> SplitKey(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = key.find(':', start);
        // After the last colon, npos - start is at least what is left, so substr takes the rest;
        // an empty key gives one empty part.
        parts.emplace_back(key.substr(start, colon - start));
        if (colon == std::string_view::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

}  // namespace

Logging::FilterRules BuildFilterRules(const Settings::Configuration& configuration) {
    std::vector<Logging::FilterRule> rules;
    // Only warnings and above reach the event log, unless "Logging" says otherwise for it.
    rules.push_back({std::string(Logging::EventLogDestination::DestinationName), std::nullopt,
                     Logging::LogLevel::Warning});
    for (const auto& [key, value] : configuration.Section("Logging")) {
        // Logging:LogLevel:<category> or Logging:<dest>:LogLevel:<category>
        auto parts = SplitKey(key);
        std::optional<std::string> destination;
        std::size_t levelIndex = 1;
        if (parts.size() >= 3 && !Settings::KeysEqual(parts[1], "LogLevel")) {
            destination = parts[1];
            levelIndex = 2;
        }
        // "Logging:X:LogLevel:App" has four parts and levelIndex 2, so it passes;
        // "Logging:LogLevel" has two where three are needed and is skipped.
        if (parts.size() != levelIndex + 2 || !Settings::KeysEqual(parts[levelIndex], "LogLevel")) {
            continue;
        }
        std::optional<std::string> category = parts[levelIndex + 1];
        if (Settings::KeysEqual(*category, "Default")) {
            // With no '*' both searches give npos, and with one they give the same position, so
            // only a second '*' makes them differ.
            category.reset();
        } else if (category->find('*') != category->rfind('*')) {
            throw std::invalid_argument("Only one wildcard character is allowed in category name.");
        }
        rules.push_back({destination, category, Logging::ParseLogLevel(value)});
    }
    return Logging::FilterRules(std::move(rules));
}

}  // namespace Hosting
