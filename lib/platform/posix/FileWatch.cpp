#include "platform/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/ChangeDebounce.h"
#include "platform/ThreadSignals.h"

namespace Platform {

namespace {


// What the settings files need: a finished write, a file that appears (created, or renamed into
// place as editors save), or one that goes.
constexpr std::uint32_t WatchedEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int Checked(int result, const char* what) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return result;
}

}  // namespace

struct FileWatch::State {
    State(std::string directoryPath, std::vector<std::string> fileNames,
          std::function<void()> callback)
        : directory(std::move(directoryPath)),
          names(std::move(fileNames)),
          onChange(std::move(callback)),
          notices(Checked(inotify_init1(IN_CLOEXEC | IN_NONBLOCK), "inotify_init1")),
          wake(Checked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
        // Added here, not on the thread: a change made once the constructor returns is seen.
        if (inotify_add_watch(notices.Get(), directory.c_str(), WatchedEvents | IN_ONLYDIR) < 0) {
            int error = errno;
            throw std::system_error(error, std::generic_category(),
                                    "inotify_add_watch '" + directory + "'");
        }
    }

    // True when the waiting notices name one of the files (or were too many to tell).
    bool ReadNotices() {
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        for (;;) {
            ssize_t length = read(notices.Get(), buffer, sizeof buffer);
            if (length <= 0) {
                return relevant;  // EAGAIN: all read
            }
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    relevant = true;
                } else if (event->len > 0) {
                    std::string_view name(event->name);
                    relevant =
                        relevant || std::find(names.begin(), names.end(), name) != names.end();
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void Run() {
        KeepStopSignalsAwayFromThisThread();
        ChangeDebounce debounce(FileWatch::QuietSpell, FileWatch::LongestDelay);
        for (;;) {
            int timeout = static_cast<int>(debounce.WaitMilliseconds());
            pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {notices.Get(), POLLIN, 0}};
            int ready = poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                return;  // the watch ends
            }
            if (ready > 0 && (fds[1].revents & POLLIN) != 0 && ReadNotices()) {
                debounce.Notice();
            }
            debounce.ReportIfDue(onChange);
        }
    }

    std::string directory;
    std::vector<std::string> names;
    std::function<void()> onChange;
    Descriptor notices;
    Descriptor wake;
    std::thread thread;
};

FileWatch::FileWatch(const std::vector<std::string>& files, std::function<void()> onChange) {
    std::optional<std::string> directory;
    std::vector<std::string> names;
    for (const auto& file : files) {
        auto slash = file.rfind('/');
        std::string folder =
            slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
        if (directory && *directory != folder) {
            throw std::invalid_argument("The watched files must lie in one directory.");
        }
        directory = folder;
        names.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
    }
    if (!directory) {
        throw std::invalid_argument("No file to watch.");
    }
    state_ = std::make_unique<State>(std::move(*directory), std::move(names), std::move(onChange));
    state_->thread = std::thread([state = state_.get()] { state->Run(); });
}

FileWatch::~FileWatch() {
    std::uint64_t one = 1;
    while (write(state_->wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
}

}  // namespace Platform
