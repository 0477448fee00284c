#include "platform/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/ChangeDebounce.h"
#include "platform/WaitLoop.h"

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
          watched(inotify_add_watch(notices.Get(), directory.c_str(), WatchedEvents | IN_ONLYDIR)) {
        // Added here, not on the waiting thread: a change made once the constructor returns is
        // seen.
        if (watched < 0) {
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

    // On the waiting thread: the notices have come, or the quiet spell has passed.
    void OnReady(WaitLoop::Id self) {
        if (ReadNotices()) {
            debounce.Notice();
        }
        debounce.ReportIfDue(onChange);
        loop.SetDeadline(self, debounce.Due());
    }

    std::string directory;
    std::vector<std::string> names;
    std::function<void()> onChange;
    ChangeDebounce debounce{FileWatch::QuietSpell, FileWatch::LongestDelay};
    Descriptor notices;
    int watched;  // the directory's watch descriptor; -1 once removed
    WaitLoop& loop = WaitLoop::Shared();
    WaitLoop::Id source = 0;  // for the watch's owner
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
    state_->source = state_->loop.Add(
        state_->notices.Get(), [state = state_.get()](WaitLoop::Id self) { state->OnReady(self); });
}

FileWatch::~FileWatch() {
    Stop();
}

void FileWatch::Stop() {
    if (state_->source != 0) {
        state_->loop.Remove(std::exchange(state_->source, 0));
    }
    // The kernel lets go of the watch after a grace period, on its own time; closing an instance
    // that still holds a watch would wait for that period.
    if (state_->watched >= 0) {
        inotify_rm_watch(state_->notices.Get(), std::exchange(state_->watched, -1));
    }
}

}  // namespace Platform
