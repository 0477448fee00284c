#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Tells when some files of one directory change: one is created, written and closed (Linux) or
// written (Windows), renamed to or from one of the names, or deleted. Changes that follow each
// other closely, as an editor's save made in steps, are told once, after a quiet spell.
//
// Linux watches the directory with inotify, Windows with ReadDirectoryChangesW; either way the
// process's one waiting thread, which the timers share, waits for the system's notices (no
// polling) and keeps the console's stop signals away. Names are compared as the platform compares
// file names (case-blind on Windows).
class FileWatch {
public:
    // Changes closer together than this are told once.
    static constexpr std::chrono::milliseconds QuietSpell{100};
    // ... unless they keep coming: then at the latest this long after the first.
    static constexpr std::chrono::milliseconds LongestDelay{1000};

    // The files are full paths (UTF-8) that lie in one directory; the directory must exist.
    // The callback runs on the waiting thread, so it must be brief; it must not throw (what it
    // throws is dropped) and must not destroy the watch. Throws std::system_error when the
    // directory cannot be watched and std::invalid_argument when the files lie in different
    // directories.
    FileWatch(const std::vector<std::string>& files, std::function<void()> onChange);
    // Ends the watch (see Stop) and lets go of what the system holds for it.
    ~FileWatch();
    // Ends the watch now: waits for a callback that runs; no callback follows. It does not wait
    // for the system to let go of the watch: on Linux that takes the kernel some milliseconds,
    // which a stop made early spends beside other work, and not in the destructor. Not to be
    // called at the same time as itself or the destructor.
    void Stop();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    struct State;  // the platform's own

private:
    std::unique_ptr<State> state_;
};

}  // namespace Platform
