#include "platform/WaitLoop.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/ThreadSignals.h"

namespace Platform {

WaitLoop::WaitLoop() {
    std::thread([this] { Run(); }).detach();
    // Return only once the thread runs: a process that exits while a thread is still being
    // created can deadlock in the Windows loader.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
}

std::size_t WaitLoop::HandleCountLocked() const {
    std::size_t count = 0;
    for (const auto& [id, source] : sources_) {
        count += source.handle ? 1 : 0;
    }
    return count;
}

void WaitLoop::WakeLocked() {
    if (waiting_ && !OnLoopThread()) {
        system_.Wake();
        waiting_ = false;  // it will look again: no further wake is needed until it waits anew
    }
}

WaitLoop::Id WaitLoop::Add(std::optional<Handle> handle, Callback callback) {
    std::lock_guard lock(mutex_);
    if (handle && HandleCountLocked() >= System::MaxHandles()) {
        throw std::length_error("Too many handles for the waiting thread.");
    }
    Id id = nextId_++;
    sources_.emplace(id,
                     Source{handle, std::nullopt, std::make_shared<Callback>(std::move(callback))});
    if (handle) {
        WakeLocked();
    }
    return id;
}

void WaitLoop::SetDeadline(Id id, std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(mutex_);
    auto found = sources_.find(id);
    if (found == sources_.end()) {
        return;
    }
    found->second.deadline = deadline;
    // A later deadline than the loop's own only costs the loop one look when it wakes.
    if (deadline && (!waitingUntil_ || *deadline < *waitingUntil_)) {
        WakeLocked();
    }
}

void WaitLoop::Remove(Id id) {
    std::unique_lock lock(mutex_);
    auto found = sources_.find(id);
    if (found == sources_.end()) {
        return;
    }
    bool hadHandle = found->second.handle.has_value();
    // Released outside the lock: what the callback holds may want the loop.
    std::shared_ptr<Callback> dropped = std::move(found->second.callback);
    sources_.erase(found);
    if (!OnLoopThread()) {
        if (hadHandle) {
            // The loop may be waiting for the handle: once it has gathered anew, it does no more.
            std::uint64_t round = rounds_;
            WakeLocked();
            changed_.wait(lock, [&] { return rounds_ != round; });
        }
        changed_.wait(lock, [&] { return running_ != id; });
    }
    lock.unlock();
    dropped.reset();
}

void WaitLoop::Call(const std::function<void()>& work) {
    if (OnLoopThread()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr failure;
    Id id = Add(std::nullopt, [&](Id) {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard doneLock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    SetDeadline(id, Clock::now());
    {
        std::unique_lock doneLock(doneMutex);
        doneChanged.wait(doneLock, [&] { return done; });
    }
    Remove(id);  // also waits until the callback has let go of what lives here
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void WaitLoop::Run() {
    KeepStopSignalsAwayFromThisThread();
    std::unique_lock lock(mutex_);
    threadId_ = std::this_thread::get_id();
    started_ = true;
    changed_.notify_all();

    std::vector<Handle> handles;
    std::vector<Id> owners;  // per handle, its source
    std::vector<bool> ready;
    std::vector<Id> due;
    for (;;) {
        handles.clear();
        owners.clear();
        std::optional<Clock::time_point> until;
        for (const auto& [id, source] : sources_) {
            if (source.handle) {
                handles.push_back(*source.handle);
                owners.push_back(id);
            }
            if (source.deadline && (!until || *source.deadline < *until)) {
                until = source.deadline;
            }
        }
        ++rounds_;
        waiting_ = true;
        waitingUntil_ = until;
        changed_.notify_all();
        lock.unlock();
        system_.Wait(handles, until, ready);
        lock.lock();
        waiting_ = false;

        // A source is due when its handle is ready or its deadline has come; each is called
        // once, in the order of its making, unless it has gone meanwhile.
        due.clear();
        auto now = Clock::now();
        for (auto& [id, source] : sources_) {
            bool deadlineCame = source.deadline && *source.deadline <= now;
            if (deadlineCame) {
                source.deadline.reset();
            }
            bool handleReady = false;
            for (std::size_t i = 0; i < owners.size(); ++i) {
                handleReady = handleReady || (owners[i] == id && ready[i]);
            }
            if (deadlineCame || handleReady) {
                due.push_back(id);
            }
        }
        for (Id id : due) {
            auto found = sources_.find(id);
            if (found == sources_.end()) {
                continue;
            }
            std::shared_ptr<Callback> callback = found->second.callback;
            running_ = id;
            lock.unlock();
            try {
                (*callback)(id);
            } catch (...) {
                // nothing may leave the loop's thread
            }
            callback.reset();
            lock.lock();
            running_ = 0;
            changed_.notify_all();
        }
    }
}

}  // namespace Platform
