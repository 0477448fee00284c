#pragma once

#include <stop_token>

#include "async/Task.h"

namespace Hosting {

// A service that the host starts when it starts and stops when it stops.
class HostedService {
public:
    virtual ~HostedService() = default;
    virtual Async::Task<void> StartAsync(std::stop_token startToken) = 0;
    virtual Async::Task<void> StopAsync(std::stop_token stopToken) = 0;
    // Called once when the host is released; frees what the service holds.
    virtual void Release() {}
};

}  // namespace Hosting
