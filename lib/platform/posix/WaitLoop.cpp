#include "platform/WaitLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace Platform {

namespace {

// Guards the making of the shared loop; held across fork, so that a child never finds it taken
// by a thread that the child does not have.
std::mutex sharedMutex;
WaitLoop* shared = nullptr;
pid_t sharedOwner = 0;

}  // namespace

WaitLoop& WaitLoop::Shared() {
    static const int forkHandlers = pthread_atfork(
        [] { sharedMutex.lock(); }, [] { sharedMutex.unlock(); }, [] { sharedMutex.unlock(); });
    (void)forkHandlers;
    std::lock_guard lock(sharedMutex);
    // The loop of the parent, in a forked child, has no thread: it is left as it is.
    pid_t self = getpid();
    if (shared == nullptr || sharedOwner != self) {
        shared = new WaitLoop();
        sharedOwner = self;
    }
    return *shared;
}

WaitLoop::System::System() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

WaitLoop::System::~System() {
    close(static_cast<int>(wake_));
}

std::size_t WaitLoop::System::MaxHandles() {
    return 1024;
}

void WaitLoop::System::Wake() {
    std::uint64_t one = 1;
    // EAGAIN: the counter is full, so the loop is woken already.
    while (write(static_cast<int>(wake_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WaitLoop::System::Wait(const std::vector<Handle>& handles,
                            std::optional<Clock::time_point> until, std::vector<bool>& ready) {
    std::vector<pollfd> fds;
    fds.reserve(handles.size() + 1);
    fds.push_back({static_cast<int>(wake_), POLLIN, 0});
    for (Handle handle : handles) {
        fds.push_back({static_cast<int>(handle), POLLIN, 0});
    }
    timespec timeout{};
    if (until) {
        // In nanoseconds, as the clock counts, so that no deadline is met early or rounded up.
        auto left = *until - Clock::now();
        if (left > Clock::duration::zero()) {
            auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        }
    }
    int result = ppoll(fds.data(), fds.size(), until ? &timeout : nullptr, nullptr);
    ready.assign(handles.size(), false);
    if (result <= 0) {
        return;  // the deadline, or a signal: the loop looks again either way
    }
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = read(static_cast<int>(wake_), &count, sizeof count);
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ready[i] = fds[i + 1].revents != 0;
    }
}

}  // namespace Platform
