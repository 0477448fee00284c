#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogLevel.h"

namespace Logging {

struct FilterRule {
    std::optional<std::string> destination;  // no value: every destination
    std::optional<std::string> category;     // no value: every category; may hold one '*'
    LogLevel level = LogLevel::Information;
};

// Decides which levels pass for a destination and category: of the rules that apply, one naming
// the destination beats one naming none, then a longer category beats a shorter one, and among
// equals the later rule wins. With no rule, information and above pass.
class FilterRules {
public:
    FilterRules() = default;
    explicit FilterRules(std::vector<FilterRule> rules);

    bool Passes(std::string_view destination, std::string_view category, LogLevel level) const;
    LogLevel MinimumLevel(std::string_view destination, std::string_view category) const;

    const std::vector<FilterRule>& Rules() const { return rules_; }

private:
    std::vector<FilterRule> rules_;
};

}  // namespace Logging
