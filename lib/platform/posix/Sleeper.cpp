#include "platform/Sleeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Platform {

// An eventfd for Wake and a timerfd for the moment; the steady clock is CLOCK_MONOTONIC. Each
// costs a system call only when it changes something.
struct Sleeper::State {
    int wake = -1;
    int timer = -1;
    std::optional<Sleeper::Clock::time_point> armed;  // what the timer was last set to
    bool fired = false;  // the sleeper's thread saw it come: it must be set again to clear it
};

namespace {

void Set(int timer, std::optional<Sleeper::Clock::time_point> until) {
    itimerspec value{};  // zero: disarmed
    if (until) {
        auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
        if (nanoseconds <= 0) {
            nanoseconds = 1;  // zero would disarm it; a moment that has passed fires at once
        }
        value.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
        value.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &value, nullptr);
}

void Drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(fd, &count, sizeof count);
}

}  // namespace

Sleeper::Sleeper() : state_(new State) {
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int error = errno;
    if (state_->wake >= 0) {
        state_->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        error = errno;
    }
    if (state_->timer < 0) {
        if (state_->wake >= 0) {
            close(state_->wake);
        }
        delete state_;
        throw std::system_error(error, std::generic_category(), "the descriptors of a sleep");
    }
}

Sleeper::~Sleeper() {
    if (state_->wake >= 0) {
        close(state_->wake);
    }
    if (state_->timer >= 0) {
        close(state_->timer);
    }
    delete state_;
}

// A Wake that came after the last wait had ended is not forgotten: the next wait returns at
// once, and the thread looks again for nothing.
void Sleeper::Arm(std::optional<Clock::time_point> until) {
    if (until != state_->armed || state_->fired) {
        Set(state_->timer, until);  // also clears an expiry that has been waited for
        state_->armed = until;
        state_->fired = false;
    }
}

void Sleeper::Wake() {
    std::uint64_t one = 1;
    // EAGAIN: the counter is full, so the sleep ends anyway.
    while (write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool Sleeper::Shorten(Clock::time_point until) {
    Set(state_->timer, until);
    state_->armed = until;
    return true;
}

void Sleeper::Wait() {
    pollfd fds[] = {{state_->wake, POLLIN, 0}, {state_->timer, POLLIN, 0}};
    if (poll(fds, 2, -1) > 0) {
        if (fds[0].revents != 0) {
            Drain(state_->wake);
        }
        state_->fired = fds[1].revents != 0;  // only this thread looks at it, in Arm
    }
    // A signal, or the moment: the caller looks again either way, and arms anew.
}

}  // namespace Platform
