/*
 * Wraps one entry of the shared wait loop, from registration to removal.
 */
#include "platform/Alarm.h"

#include "platform/WaitLoop.h"

namespace Platform {

// Initializing id_ calls into loop_, so loop_ must stay declared before it.
Alarm::Alarm(std::function<void()> onDue)
    : loop_(WaitLoop::Shared()),
      id_(loop_.Add(std::nullopt, [onDue = std::move(onDue)](WaitLoop::Id) { onDue(); })) {}

Alarm::~Alarm() {
    loop_.Remove(id_);
}

void Alarm::Set(std::optional<Clock::time_point> deadline) {
    loop_.SetDeadline(id_, deadline);
}

}  // namespace Platform
