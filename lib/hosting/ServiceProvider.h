#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosting/ApplicationLifetime.h"
#include "hosting/HostEnvironment.h"
#include "hosting/HostedService.h"
#include "logging/Logger.h"
#include "settings/Configuration.h"

namespace Hosting {

// What the host offers the services it creates.
class ServiceProvider {
public:
    ServiceProvider(std::shared_ptr<const Settings::Configuration> configuration,
                    std::shared_ptr<Logging::LoggerFactory> loggerFactory,
                    HostEnvironment environment, HostOptions options);

    const Settings::Configuration& Configuration() const { return *configuration_; }
    Logging::Logger CreateLogger(std::string category) const;
    const std::shared_ptr<Logging::LoggerFactory>& LoggerFactory() const { return loggerFactory_; }
    const HostEnvironment& Environment() const { return environment_; }
    const HostOptions& Options() const { return options_; }

private:
    std::shared_ptr<const Settings::Configuration> configuration_;
    std::shared_ptr<Logging::LoggerFactory> loggerFactory_;
    HostEnvironment environment_;
    HostOptions options_;
};

using HostedServiceFactory = std::function<std::shared_ptr<HostedService>(const ServiceProvider&)>;

// The registrations of a host: its hosted services, created in order when the host starts, each
// once for the life of the host.
class ServiceCollection {
public:
    void AddHostedService(HostedServiceFactory factory) {
        hostedServices_.push_back(std::move(factory));
    }
    const std::vector<HostedServiceFactory>& HostedServices() const { return hostedServices_; }

private:
    std::vector<HostedServiceFactory> hostedServices_;
};

}  // namespace Hosting
