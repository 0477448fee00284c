/*
 * Holds the configuration, logger factory, environment and options given at construction, and
 * makes loggers that share the one factory.
 */
#include "hosting/ServiceProvider.h"

namespace Hosting {

// The configuration must not be null, because Configuration() dereferences it.
ServiceProvider::ServiceProvider(std::shared_ptr<const Settings::Configuration> configuration,
                                 std::shared_ptr<Logging::LoggerFactory> loggerFactory,
                                 HostEnvironment environment, HostOptions options)
    : configuration_(std::move(configuration)),
      loggerFactory_(std::move(loggerFactory)),
      environment_(std::move(environment)),
      options_(options) {}

Logging::Logger ServiceProvider::CreateLogger(std::string category) const {
    return Logging::Logger(loggerFactory_, std::move(category));
}

}  // namespace Hosting
