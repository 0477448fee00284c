/*
 * Finds the minimum level that governs a destination and category by scanning the rules once, in
 * their given order, and keeping the best match so far. Passes takes that level from MinimumLevel
 * and compares the record's level with it. Neither changes the rules, and both ignore ASCII case
 * in names and categories.
 */
#include "logging/FilterRules.h"

#include "text/Ascii.h"

namespace Logging {

namespace {

using Text::EndsWithIgnoreAsciiCase;
using Text::EqualsIgnoreAsciiCase;
using Text::StartsWithIgnoreAsciiCase;

// Without a star the rule's category is a plain prefix, so "Net" also covers "Network". Only the
// first star is a wildcard.
bool CategoryApplies(std::string_view ruleCategory, std::string_view category) {
    auto star = ruleCategory.find('*');
    if (star == std::string_view::npos) {
        return StartsWithIgnoreAsciiCase(category, ruleCategory);
    }
    std::string_view before = ruleCategory.substr(0, star);
    std::string_view after = ruleCategory.substr(star + 1);
    // The length test keeps the two halves from sharing characters: "ab*bc" needs at least four,
    // so "abc" does not match.
    return category.size() >= before.size() + after.size() &&
           StartsWithIgnoreAsciiCase(category, before) && EndsWithIgnoreAsciiCase(category, after);
}

}  // namespace

FilterRules::FilterRules(std::vector<FilterRule> rules) : rules_(std::move(rules)) {}

LogLevel FilterRules::MinimumLevel(std::string_view destination, std::string_view category) const {
    const FilterRule* best = nullptr;
    for (const auto& rule : rules_) {
        if (rule.destination && !EqualsIgnoreAsciiCase(*rule.destination, destination)) {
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
                // Equal lengths fall through, which lets the later rule replace the earlier. The
                // star counts as well, so "Net*" (4) beats "Net" (3).
                if (length < bestLength) {
                    continue;
                }
            }
        }
        best = &rule;
    }
    return best != nullptr ? best->level : LogLevel::Information;
}

bool FilterRules::Passes(std::string_view destination, std::string_view category,
                         LogLevel level) const {
    LogLevel minimum = MinimumLevel(destination, category);
    // None has the highest value, so without its own test a record of that level would satisfy the
    // other minimums.
    return minimum != LogLevel::None && level != LogLevel::None && level >= minimum;
}

}  // namespace Logging
