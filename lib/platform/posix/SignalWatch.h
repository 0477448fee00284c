#pragma once

// Internal to the Linux implementations: receives some signals on the process's waiting thread.

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "platform/WaitLoop.h"

namespace Platform::Posix {

// While it lives, the signals reach the callback on the process's one waiting thread (the one
// that also runs the timers and the file watches), never inside a signal handler; so the callback
// must be brief. They are blocked in the thread that makes the watch (our worker threads block
// them too) and read synchronously from a signalfd; a thread that still takes one hands it on
// through a handler that only writes to a pipe. Destroying the watch restores the previous
// handlers (but see IgnoreWhenFree) and, on the thread that made it, the previous signal mask.
class SignalWatch {
public:
    // From now on, for the rest of the process, these signals are ignored whenever no watch holds
    // them, instead of taking their default action: at once where nothing holds one now, and
    // otherwise when the watch that holds it gives it back. A watch made later still takes them.
    static void IgnoreWhenFree(std::initializer_list<int> signals);

    SignalWatch(std::initializer_list<int> signals, std::function<void(int)> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void ReadSignals();    // on the waiting thread
    void ReadForwarded();  // on the waiting thread

    std::vector<int> signals_;
    std::function<void(int)> onSignal_;
    sigset_t set_{};
    sigset_t previousMask_{};
    std::thread::id owner_;
    std::vector<struct sigaction> previousActions_;
    int signalFd_ = -1;
    int forwardRead_ = -1;
    int forwardWrite_ = -1;
    WaitLoop& loop_;
    WaitLoop::Id signalSource_ = 0;
    WaitLoop::Id forwardSource_ = 0;
};

}  // namespace Platform::Posix
