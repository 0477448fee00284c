#pragma once

#include <string_view>

namespace Platform {

// The lower-case name, without extension, of the process that starts services.
std::string_view ServiceManagerProcessName();

}  // namespace Platform
