#include "platform/FileWatch.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/ChangeDebounce.h"
#include "platform/WaitLoop.h"
#include "platform/WideText.h"

namespace Platform {

namespace {

// Names, writes (there is no "closed after writing" notice) and size changes of files.
constexpr DWORD WatchedChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

HANDLE Checked(HANDLE handle, const std::string& what) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
    }
    return handle;
}

}  // namespace

struct FileWatch::State {
    State(const std::string& directoryPath, std::vector<std::string> fileNames,
          std::function<void()> callback)
        : onChange(std::move(callback)),
          directory(Checked(CreateFileW(Windows::ToWide(directoryPath).c_str(), FILE_LIST_DIRECTORY,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr),
                            "CreateFileW '" + directoryPath + "'")),
          arrived(Checked(CreateEventW(nullptr, TRUE, FALSE, nullptr), "CreateEventW")) {
        for (const auto& name : fileNames) {
            names.push_back(Windows::ToWide(name));
        }
    }

    // Asks for the next notices. Pending I/O ends with the thread that asked for it, so only the
    // waiting thread, which lives as long as the process, asks.
    bool Arm() {
        ResetEvent(arrived.Get());
        overlapped = {};
        overlapped.hEvent = arrived.Get();
        return ReadDirectoryChangesW(directory.Get(), buffer, sizeof buffer, FALSE, WatchedChanges,
                                     nullptr, &overlapped, nullptr) != FALSE;
    }

    bool Names(const wchar_t* name, DWORD bytes) const {
        int length = static_cast<int>(bytes / sizeof(wchar_t));
        return std::any_of(names.begin(), names.end(), [&](const std::wstring& candidate) {
            return CompareStringOrdinal(name, length, candidate.c_str(),
                                        static_cast<int>(candidate.size()), TRUE) == CSTR_EQUAL;
        });
    }

    // True when the notices name one of the files (or were too many to keep).
    bool ReadNotices(DWORD length) const {
        if (length == 0) {
            return true;  // the system's buffer overflowed: anything may have changed
        }
        for (DWORD at = 0; at < length;) {
            const auto* notice = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
            if (Names(notice->FileName, notice->FileNameLength)) {
                return true;
            }
            if (notice->NextEntryOffset == 0) {
                break;
            }
            at += notice->NextEntryOffset;
        }
        return false;
    }

    // On the waiting thread: the notices have come, or the quiet spell has passed.
    void OnReady(WaitLoop::Id self) {
        if (armed && WaitForSingleObject(arrived.Get(), 0) == WAIT_OBJECT_0) {
            DWORD length = 0;
            bool read = GetOverlappedResult(directory.Get(), &overlapped, &length, FALSE) != FALSE;
            bool overflowed = !read && GetLastError() == ERROR_NOTIFY_ENUM_DIR;
            bool relevant = read ? ReadNotices(length) : overflowed;
            // A directory that went away tells nothing more; the watch then waits for its end.
            armed = (read || overflowed) && Arm();
            if (!armed) {
                ResetEvent(arrived.Get());
            }
            if (relevant) {
                debounce.Notice();
            }
        }
        debounce.ReportIfDue(onChange);
        loop.SetDeadline(self, debounce.Due());
    }

    std::vector<std::wstring> names;
    std::function<void()> onChange;
    Handle directory;
    Handle arrived;
    OVERLAPPED overlapped{};
    alignas(DWORD) BYTE buffer[16384];
    bool armed = false;  // a request for notices is pending; on the waiting thread
    ChangeDebounce debounce{FileWatch::QuietSpell, FileWatch::LongestDelay};
    WaitLoop& loop = WaitLoop::Shared();
    WaitLoop::Id source = 0;  // for the watch's owner
};

FileWatch::FileWatch(const std::vector<std::string>& files, std::function<void()> onChange) {
    std::optional<std::string> directory;
    std::vector<std::string> names;
    for (const auto& file : files) {
        auto slash = file.find_last_of("/\\");
        std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
        if (folder.size() == 2 && folder[1] == ':') {
            folder += '\\';  // "C:" alone would be the drive's current directory
        }
        if (directory &&
            CompareStringOrdinal(Windows::ToWide(*directory).c_str(), -1,
                                 Windows::ToWide(folder).c_str(), -1, TRUE) != CSTR_EQUAL) {
            throw std::invalid_argument("The watched files must lie in one directory.");
        }
        directory = folder;
        names.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
    }
    if (!directory) {
        throw std::invalid_argument("No file to watch.");
    }
    state_ = std::make_unique<State>(*directory, std::move(names), std::move(onChange));
    DWORD error = 0;
    state_->loop.Call([&] {
        state_->armed = state_->Arm();
        error = state_->armed ? 0 : GetLastError();
    });
    if (error != 0) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "ReadDirectoryChangesW '" + *directory + "'");
    }
    state_->source =
        state_->loop.Add(reinterpret_cast<WaitLoop::Handle>(state_->arrived.Get()),
                         [state = state_.get()](WaitLoop::Id self) { state->OnReady(self); });
}

FileWatch::~FileWatch() {
    Stop();
}

void FileWatch::Stop() {
    if (state_->source != 0) {
        state_->loop.Remove(std::exchange(state_->source, 0));
    }
    if (std::exchange(state_->armed, false)) {
        CancelIoEx(state_->directory.Get(), &state_->overlapped);
        // The system may write the buffer until the cancelled request has ended.
        DWORD ignored = 0;
        GetOverlappedResult(state_->directory.Get(), &state_->overlapped, &ignored, TRUE);
    }
}

}  // namespace Platform
