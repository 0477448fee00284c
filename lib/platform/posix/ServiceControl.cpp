/*
 * Turns the service manager's protocol into calls on the host's handlers. Open sets a SIGTERM
 * watch and starts one thread, which connects to the notification socket, calls start and then
 * reads a pipe byte by byte until it is told to end. Signals, a Stopped report and the destructor
 * write to that pipe, so start, control and ended run on that one thread. Running and StopPending
 * go the other way, as datagrams sent by the thread that reports them.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Environment.h"
#include "platform/posix/SignalWatch.h"

namespace Platform {

namespace {

// Codes on the connection thread's pipe besides a signal number.
constexpr unsigned char StoppedCode = 0xFE;
// Both codes lie above 64, the highest Linux signal number, so a signal's byte is not mistaken for
// them.
constexpr unsigned char QuitCode = 0xFF;

struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address named by NOTIFY_SOCKET: a path, or "@name" for the abstract namespace.
NotifyAddress ParseNotifySocket(const std::string& name) {
    NotifyAddress result;
    result.address.sun_family = AF_UNIX;
    if (name[0] != '/' && name[0] != '@') {
        throw std::invalid_argument(
            "NOTIFY_SOCKET is neither a path nor an abstract socket name: " + name);
    }
    // A path needs room for its closing NUL, an abstract name does not: with a sun_path of 108
    // bytes, a path may have 107 characters and an "@name" 108.
    if (name.size() > sizeof(result.address.sun_path) - (name[0] == '/' ? 1 : 0)) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "NOTIFY_SOCKET " + name);
    }
    std::memcpy(result.address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        result.address.sun_path[0] = '\0';
    }
    // The length tells the kernel where an abstract name ends, as NULs count as part of it. After
    // the two-byte family, "/run/x" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                           (name[0] == '/' ? 1 : 0));
    return result;
}

class PosixServiceConnection : public ServiceConnection {
public:
    PosixServiceConnection() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        // A flood of signals must never block the handler.
        fcntl(wakeWrite_, F_SETFL, fcntl(wakeWrite_, F_GETFL) | O_NONBLOCK);
    }

    ~PosixServiceConnection() override {
        // The thread is joined first, as it uses the pipe and the handlers; so this must not run
        // on that thread. The watch goes next, because its callback writes to the pipe closed
        // below.
        if (thread_.joinable()) {
            Wake(QuitCode);
            thread_.join();
        }
        terminateWatch_.reset();
        if (socket_ >= 0) {
            close(socket_);
        }
        close(wakeRead_);
        close(wakeWrite_);
    }

    void Open(ServiceControlHandlers handlers) override {
        handlers_ = std::move(handlers);
        // SIGTERM is the manager's stop. It is taken here, on the thread that starts the host,
        // so that this thread and those it starts leave it to the watch.
        terminateWatch_ =
            std::make_unique<Posix::SignalWatch>(std::initializer_list<int>{SIGTERM}, [this](int) {
                // A SIGTERM that comes before Connect has succeeded is dropped here.
                if (terminateTaken_.load()) {
                    Wake(SIGTERM);
                }
            });
        thread_ = std::thread([this] { Run(); });
    }

    void Report(ServiceStatus status, std::chrono::milliseconds, unsigned) override {
        switch (status) {
            case ServiceStatus::StartPending:
                return;
            case ServiceStatus::Running:
                Notify("READY=1");
                return;
            case ServiceStatus::StopPending:
                Notify("STOPPING=1");
                return;
            case ServiceStatus::Stopped:
                // Nothing is sent to the manager; the byte makes Run call ended on its own thread,
                // after the signals already queued in the pipe.
                Wake(StoppedCode);
                return;
        }
    }

private:
    // Returns only once the byte is in the pipe, so no code is lost when the pipe is full; the
    // write end is non-blocking, hence the loop.
    void Wake(unsigned char code) {
        for (;;) {
            ssize_t written = write(wakeWrite_, &code, 1);
            if (written == 1) {
                return;
            }
            if (written < 0 && errno == EAGAIN) {
                std::this_thread::yield();  // the pipe is full of signals being read
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }

    void Notify(const std::string& message) {
        // Connect sets the address on the connection thread while a report may come from another.
        // Until then, a report is silently dropped.
        std::lock_guard lock(mutex_);
        if (!address_) {
            return;  // not Type=notify: nothing to tell
        }
        ssize_t sent =
            sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_->address), address_->length);
        if (sent < 0) {
            throw std::system_error(errno, std::generic_category(), "send to NOTIFY_SOCKET");
        }
    }

    // Opens the notification socket and checks that the manager listens on it. Each message
    // is sent to the address afresh, so a manager that re-created its socket is still reached.
    void Connect() {
        auto name = ReadEnvironmentVariable("NOTIFY_SOCKET");
        if (!name || name->empty()) {
            return;
        }
        NotifyAddress address = ParseNotifySocket(*name);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        // Connecting a datagram socket fails at once when nobody is bound to the address. A second
        // socket is used for this, so that the one kept stays unconnected and sendto names the
        // address each time.
        int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0 || connect(probe, reinterpret_cast<const sockaddr*>(&address.address),
                                 address.length) != 0) {
            // Saved first, since close may overwrite errno.
            int error = errno;
            if (probe >= 0) {
                close(probe);
            }
            close(fd);
            throw std::system_error(error, std::generic_category(),
                                    "connect to NOTIFY_SOCKET " + *name);
        }
        close(probe);
        std::lock_guard lock(mutex_);
        socket_ = fd;
        address_ = address;
    }

    void Run() {
        try {
            Connect();
        } catch (...) {
            // Start has not been called in this case; ended alone reports the failure.
            handlers_.ended(std::current_exception());
            return;
        }
        terminateTaken_.store(true);  // from now on a SIGTERM is a stop request
        // Runs on this thread, so a stop request that arrives meanwhile waits in the pipe until
        // start returns.
        handlers_.start(std::string());
        for (;;) {
            unsigned char code = 0;
            ssize_t got = read(wakeRead_, &code, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got != 1 || code == QuitCode) {
                return;
            }
            if (code == StoppedCode) {
                handlers_.ended(nullptr);
                return;
            }
            if (code == SIGTERM) {
                handlers_.control(ServiceControlRequest::Stop);  // systemd takes no answer
            }
        }
    }

    ServiceControlHandlers handlers_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;
    // Guards socket_ and address_, which are set together; the destructor reads socket_ without
    // it, after the join.
    std::mutex mutex_;
    int socket_ = -1;
    std::optional<NotifyAddress> address_;
    std::atomic<bool> terminateTaken_{false};
    std::unique_ptr<Posix::SignalWatch> terminateWatch_;
};

}  // namespace

std::unique_ptr<ServiceConnection> CreateServiceConnection() {
    return std::make_unique<PosixServiceConnection>();
}

}  // namespace Platform
