#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Hosting {

struct HostEnvironment {
    std::string environmentName = "Production";
    std::string applicationName;
    std::string contentRootPath;
};

struct HostOptions {
    std::chrono::seconds shutdownTimeout{30};
    std::optional<std::chrono::seconds> startupTimeout;  // none: the start is not bounded
};

}  // namespace Hosting
