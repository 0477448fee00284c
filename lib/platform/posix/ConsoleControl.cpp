#include "platform/ConsoleControl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace Platform {

namespace {

// The signal handler only writes the signal number into a pipe; a thread of ours reads it.
int signalPipeWrite = -1;

extern "C" void OnSignal(int signal) {
    int saved = errno;
    unsigned char code = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = write(signalPipeWrite, &code, 1);
    errno = saved;
}

class PosixConsoleControl : public ConsoleControl {
public:
    explicit PosixConsoleControl(std::function<void(ConsoleEvent)> handler)
        : handler_(std::move(handler)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
        signalPipeWrite = writeEnd_;
        thread_ = std::thread([this] { Run(); });
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(Signals); ++i) {
            sigaction(Signals[i], &action, &previous_[i]);
        }
    }

    ~PosixConsoleControl() override {
        for (std::size_t i = 0; i < std::size(Signals); ++i) {
            sigaction(Signals[i], &previous_[i], nullptr);
        }
        unsigned char stop = 0;
        [[maybe_unused]] ssize_t written = write(writeEnd_, &stop, 1);
        thread_.join();
        signalPipeWrite = -1;
        close(readEnd_);
        close(writeEnd_);
    }

private:
    static constexpr int Signals[] = {SIGINT, SIGQUIT, SIGTERM};

    void Run() {
        for (;;) {
            unsigned char code = 0;
            ssize_t got = read(readEnd_, &code, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got != 1 || code == 0) {
                return;
            }
            switch (code) {
                case SIGINT:
                    handler_(ConsoleEvent::Interrupt);
                    break;
                case SIGQUIT:
                    handler_(ConsoleEvent::Break);
                    break;
                case SIGTERM:
                    handler_(ConsoleEvent::Shutdown);
                    break;
                default:
                    break;
            }
        }
    }

    std::function<void(ConsoleEvent)> handler_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::thread thread_;
    struct sigaction previous_[3] {};
};

}  // namespace

std::unique_ptr<ConsoleControl> TakeOverConsoleControl(std::function<void(ConsoleEvent)> handler) {
    return std::make_unique<PosixConsoleControl>(std::move(handler));
}

}  // namespace Platform
