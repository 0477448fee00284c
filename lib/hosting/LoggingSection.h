#pragma once

#include "logging/FilterRules.h"
#include "settings/Configuration.h"

namespace Hosting {

// The log filter rules of the application settings' "Logging" section, after the rule that lets
// only warnings and above reach the event log. A key "Logging:LogLevel:<category>" gives a rule
// for every destination, "Logging:<destination>:LogLevel:<category>" one for that destination;
// the category "Default" stands for every category; other keys of the section are not rules.
// Throws std::invalid_argument for a level that is no level or a category with a second '*'.
Logging::FilterRules BuildFilterRules(const Settings::Configuration& configuration);

}  // namespace Hosting
