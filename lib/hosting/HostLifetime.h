#pragma once

#include <stop_token>

#include "async/Task.h"

namespace Hosting {

// Ties the host to what starts and stops it: the console or a service manager.
class HostLifetime {
public:
    virtual ~HostLifetime() = default;
    // Called at the start, before the hosted services start; the start fails when it fails or
    // when the start token fires while it waits.
    virtual Async::Task<void> WaitForStartAsync(std::stop_token startToken) = 0;
    // Called at the end of the host's stop.
    virtual Async::Task<void> StopAsync(std::stop_token stopToken) = 0;
    // Called when the host is released.
    virtual void Release() {}
};

}  // namespace Hosting
