#include "platform/posix/SignalWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace Platform::Posix {

namespace {

constexpr unsigned char QuitCode = 0;

// Per signal, the write end of the pipe of the watch that takes it, plus one (0: none).
constexpr int SignalSlots = 65;
std::atomic<int> forwardTo[SignalSlots];

extern "C" void ForwardSignal(int signal) {
    int saved = errno;
    int fd = signal > 0 && signal < SignalSlots ? forwardTo[signal].load() - 1 : -1;
    if (fd >= 0) {
        unsigned char code = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t written = write(fd, &code, 1);
    }
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> onSignal)
    : signals_(signals), onSignal_(std::move(onSignal)), owner_(std::this_thread::get_id()) {
    sigemptyset(&set_);
    for (int signal : signals_) {
        sigaddset(&set_, signal);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    signalFd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        int error = errno;
        close(wakeRead_);
        close(wakeWrite_);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
    pthread_sigmask(SIG_BLOCK, &set_, &previousMask_);
    thread_ = std::thread([this] { Run(); });  // inherits the blocked signals
    struct sigaction action {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    previousActions_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        forwardTo[signals_[i]].store(wakeWrite_ + 1);
        sigaction(signals_[i], &action, &previousActions_[i]);
    }
}

SignalWatch::~SignalWatch() {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        sigaction(signals_[i], &previousActions_[i], nullptr);
        forwardTo[signals_[i]].store(0);
    }
    unsigned char quit = QuitCode;
    while (write(wakeWrite_, &quit, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    if (std::this_thread::get_id() == owner_) {
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    close(signalFd_);
    close(wakeRead_);
    close(wakeWrite_);
}

void SignalWatch::Run() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                onSignal_(static_cast<int>(info.ssi_signo));
            }
        }
        if (fds[1].revents & POLLIN) {
            unsigned char code = 0;
            while (read(wakeRead_, &code, 1) == 1) {
                if (code == QuitCode) {
                    return;
                }
                onSignal_(code);
            }
        }
    }
}

}  // namespace Platform::Posix
