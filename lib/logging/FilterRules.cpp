#include "logging/FilterRules.h"

namespace Logging {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() &&
           StartsWithIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

bool CategoryApplies(std::string_view ruleCategory, std::string_view category) {
    auto star = ruleCategory.find('*');
    if (star == std::string_view::npos) {
        return StartsWithIgnoreCase(category, ruleCategory);
    }
    std::string_view before = ruleCategory.substr(0, star);
    std::string_view after = ruleCategory.substr(star + 1);
    return category.size() >= before.size() + after.size() &&
           StartsWithIgnoreCase(category, before) && EndsWithIgnoreCase(category, after);
}

}  // namespace

FilterRules::FilterRules(std::vector<FilterRule> rules) : rules_(std::move(rules)) {}

LogLevel FilterRules::MinimumLevel(std::string_view destination, std::string_view category) const {
    const FilterRule* best = nullptr;
    for (const auto& rule : rules_) {
        if (rule.destination && !EqualsIgnoreCase(*rule.destination, destination)) {
            continue;
        }
        if (rule.category && !CategoryApplies(*rule.category, category)) {
            continue;
        }
        if (best != nullptr) {
            // A rule for this destination beats one for all; then the longer category wins; the
            // later rule wins among equals.
            if (best->destination && !rule.destination) {
                continue;
            }
            if (best->destination.has_value() == rule.destination.has_value()) {
                std::size_t bestLength = best->category ? best->category->size() : 0;
                std::size_t length = rule.category ? rule.category->size() : 0;
                if (length < bestLength) {
                    continue;
                }
            }
        }
        best = &rule;
    }
    return best != nullptr ? best->level : LogLevel::Information;
}

bool FilterRules::Passes(std::string_view destination, std::string_view category, LogLevel level) const {
    LogLevel minimum = MinimumLevel(destination, category);
    return minimum != LogLevel::None && level != LogLevel::None && level >= minimum;
}

}  // namespace Logging
