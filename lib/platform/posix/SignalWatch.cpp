/*
 * Delivers signals to a callback by two routes that meet on the wait loop's thread. Where a signal
 * is blocked, it stays pending and is read from a signalfd; in a thread that has not blocked it,
 * ForwardSignal finds the watch's pipe in a table indexed by signal number and writes the number
 * there. The constructor installs both routes, and the destructor undoes them.
 */
#include "platform/posix/SignalWatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace Platform::Posix {

namespace {

// Per signal, the write end of the pipe of the watch that takes it, plus one (0: none).
constexpr int SignalSlots = 65;
// Static storage starts as zero, and 0 is a valid descriptor, hence the plus one: descriptor 7 is
// stored as 8, and the handler takes one off again.
std::atomic<int> forwardTo[SignalSlots];

// Orders the changes of the signals' actions, and guards the signals to ignore when free.
std::mutex actionsMutex;
bool ignoreWhenFree[SignalSlots];

// With SA_SIGINFO the action holds sa_sigaction instead, so sa_handler tells nothing.
bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

struct sigaction IgnoringAction() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return action;
}

extern "C" void ForwardSignal(int signal) {
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    int fd = signal > 0 && signal < SignalSlots ? forwardTo[signal].load() - 1 : -1;
    if (fd >= 0) {
        unsigned char code = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t written = write(fd, &code, 1);
    }
    errno = saved;
}

}  // namespace

void SignalWatch::IgnoreWhenFree(std::initializer_list<int> signals) {
    std::lock_guard lock(actionsMutex);
    for (int signal : signals) {
        if (signal <= 0 || signal >= SignalSlots) {
            continue;
        }
        // Set even while a watch or another handler holds the signal; a watch's destructor looks
        // at it later.
        ignoreWhenFree[signal] = true;
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && IsDefault(current)) {
            struct sigaction ignoring = IgnoringAction();
            sigaction(signal, &ignoring, nullptr);
        }
    }
}

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> onSignal)
    : signals_(signals),
      onSignal_(std::move(onSignal)),
      owner_(std::this_thread::get_id()),
      loop_(WaitLoop::Shared()) {
    sigemptyset(&set_);
    for (int signal : signals_) {
        sigaddset(&set_, signal);
    }
    // The steps that can throw come before the mask and the actions change, so a failure there
    // leaves the signals as they were.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    forwardRead_ = fds[0];
    forwardWrite_ = fds[1];
    signalFd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        int error = errno;
        close(forwardRead_);
        close(forwardWrite_);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    try {
        signalSource_ = loop_.Add(signalFd_, [this](WaitLoop::Id) { ReadSignals(); });
        forwardSource_ = loop_.Add(forwardRead_, [this](WaitLoop::Id) { ReadForwarded(); });
    } catch (...) {
        loop_.Remove(signalSource_);
        close(signalFd_);
        close(forwardRead_);
        close(forwardWrite_);
        throw;
    }
    // A signalfd yields only pending signals, so they must be blocked, or the handler would take
    // them first.
    pthread_sigmask(SIG_BLOCK, &set_, &previousMask_);
    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    previousActions_.resize(signals_.size());
    std::lock_guard lock(actionsMutex);
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        // Stored before the handler is installed, which would otherwise find 0 and drop the
        // signal.
        forwardTo[signals_[i]].store(forwardWrite_ + 1);
        sigaction(signals_[i], &action, &previousActions_[i]);
    }
}

SignalWatch::~SignalWatch() {
    {
        // Replaced in one step, so that no signal meets its default action in between.
        std::lock_guard lock(actionsMutex);
        for (std::size_t i = 0; i < signals_.size(); ++i) {
            struct sigaction restored = previousActions_[i];
            if (ignoreWhenFree[signals_[i]] && IsDefault(restored)) {
                restored = IgnoringAction();
            }
            sigaction(signals_[i], &restored, nullptr);
            // Cleared to none, not to an earlier watch's pipe: a signal belongs to one watch at a
            // time.
            forwardTo[signals_[i]].store(0);
        }
    }
    loop_.Remove(signalSource_);
    loop_.Remove(forwardSource_);
    // A mask belongs to its thread, so no other thread can restore it.
    if (std::this_thread::get_id() == owner_) {
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    close(signalFd_);
    close(forwardRead_);
    close(forwardWrite_);
}

void SignalWatch::ReadSignals() {
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor is empty, as one wake-up may stand for several
    // signals.
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal_(static_cast<int>(info.ssi_signo));
    }
}

void SignalWatch::ReadForwarded() {
    unsigned char code = 0;
    while (read(forwardRead_, &code, 1) == 1) {
        onSignal_(code);
    }
}

}  // namespace Platform::Posix
