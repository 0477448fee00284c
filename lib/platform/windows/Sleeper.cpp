/*
 * Blocks a thread until a deadline passes or another thread calls Wake, with one mutex guarding
 * both the flag and the deadline. The order is Arm, then Wait; a Wake that lands between them is
 * kept by the flag.
 */
#include "platform/Sleeper.h"

#include <condition_variable>
#include <mutex>

namespace Platform {

// A condition variable: the moment cannot be brought forward without waking the thread.
struct Sleeper::State {
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    std::optional<Clock::time_point> until;
};

Sleeper::Sleeper() : state_(new State) {}

Sleeper::~Sleeper() {
    delete state_;
}

void Sleeper::Arm(std::optional<Clock::time_point> until) {
    std::lock_guard lock(state_->mutex);
    state_->wake = false;
    state_->until = until;
}

void Sleeper::Wake() {
    {
        std::lock_guard lock(state_->mutex);
        state_->wake = true;
    }
    state_->woken.notify_one();
}

bool Sleeper::Shorten(Clock::time_point) {
    return false;
}

void Sleeper::Wait() {
    std::unique_lock lock(state_->mutex);
    if (state_->until) {
        // The predicate absorbs spurious wake-ups and returns at once if the flag is already set.
        state_->woken.wait_until(lock, *state_->until, [this] { return state_->wake; });
    } else {
        state_->woken.wait(lock, [this] { return state_->wake; });
    }
}

}  // namespace Platform
