#pragma once

// Internal to the platform's implementations: the process's one thread that waits for the
// system on behalf of several facilities (the timers' alarm, the file watches and, on Linux, the
// console's signals), so that an idle process keeps one waiting thread instead of one per
// facility.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Platform {

// Each source is a handle to wait for (a descriptor on Linux, a waitable object on Windows), a
// deadline, or both. Its callback runs on the loop's thread when the handle is ready or the
// deadline has come; while one runs, everything else waits, so callbacks must be short (longer
// work goes to a thread of its own) and must not throw (what they throw is dropped).
class WaitLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Handle = std::intptr_t;  // a descriptor, or a HANDLE's value
    using Id = std::uint64_t;
    // Called when the handle is ready or the deadline has come (it finds out which itself), with
    // its source's id, so that it may set the next deadline.
    using Callback = std::function<void(Id self)>;

    // The process's loop, started at first use and never destroyed. On Linux a child process
    // made by fork gets a loop of its own at its first use (the parent's thread is not there).
    static WaitLoop& Shared();

    WaitLoop(const WaitLoop&) = delete;
    WaitLoop& operator=(const WaitLoop&) = delete;

    // From now on the loop waits for the handle (if any) of the new source. Throws
    // std::length_error when the system cannot wait for one more handle.
    Id Add(std::optional<Handle> handle, Callback callback);
    // The moment to call the source's callback (none: never), replacing the one set before. It
    // is one-shot: once it has come it is cleared, before the call. Cheap when it is not earlier
    // than what the loop already waits for: then the loop is not woken.
    void SetDeadline(Id id, std::optional<Clock::time_point> deadline);
    // When it returns, no call of the source's callback runs or follows, and the loop no longer
    // waits for its handle, which may then be closed. Called on the loop's thread (from a
    // callback), it waits for nothing.
    void Remove(Id id);
    // Runs the work on the loop's thread and waits for it; on that thread, runs it at once.
    // Rethrows what the work throws.
    void Call(const std::function<void()>& work);

    bool OnLoopThread() const { return std::this_thread::get_id() == threadId_; }

private:
    // The platform's part (posix/, windows/): waking the loop and waiting for handles.
    class System {
    public:
        System();
        ~System();
        System(const System&) = delete;
        System& operator=(const System&) = delete;

        static std::size_t MaxHandles();
        // From any thread: the wait under way, or the next one, returns at once.
        void Wake();
        // Waits until one of the handles is ready, Wake is called, or the deadline (none: no
        // limit) has come. `ready` then marks, per handle, those found ready: not always all of
        // them (the others are found on the next round).
        void Wait(const std::vector<Handle>& handles, std::optional<Clock::time_point> until,
                  std::vector<bool>& ready);

    private:
        Handle wake_;
    };

    struct Source {
        std::optional<Handle> handle;
        std::optional<Clock::time_point> deadline;
        std::shared_ptr<Callback> callback;
    };

    WaitLoop();  // only Shared() makes one, and none is destroyed: the thread is never joined
    void Run();
    // Under mutex_: makes the loop, if it waits, gather again what to wait for.
    void WakeLocked();
    std::size_t HandleCountLocked() const;

    System system_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Id, Source> sources_;
    Id nextId_ = 1;
    Id running_ = 0;            // the source whose callback runs now
    std::uint64_t rounds_ = 0;  // counts the times the loop has gathered what to wait for
    bool waiting_ = false;      // the loop waits (or is about to) for what it gathered ...
    std::optional<Clock::time_point> waitingUntil_;  // ... until this moment
    bool started_ = false;
    std::thread::id threadId_;
};

}  // namespace Platform
