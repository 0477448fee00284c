#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace Async {

// Callbacks ordered by their deadlines, each with an id to remove it by: the bookkeeping of the
// timer queue and of the pool's timed work. Not thread-safe: its owner locks.
class TimedWork {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    // The new entry's id; `nearest` tells whether it is now the one due first.
    Id Add(Clock::time_point deadline, std::function<void()> work, bool& nearest) {
        Id id = nextId_++;
        auto entry = byDeadline_.emplace(deadline, Entry{id, std::move(work)});
        byId_.emplace(id, entry);
        nearest = entry == byDeadline_.begin();
        return id;
    }

    // The removed entry's work (to be destroyed outside the owner's lock), or none when no entry
    // has that id (any more).
    std::optional<std::function<void()>> Remove(Id id) {
        auto found = byId_.find(id);
        if (found == byId_.end()) {
            return std::nullopt;
        }
        std::function<void()> work = std::move(found->second->second.work);
        byDeadline_.erase(found->second);
        byId_.erase(found);
        return work;
    }

    // The work of the entry due first, taken out, when its deadline has come by `now`.
    std::optional<std::function<void()>> TakeDue(Clock::time_point now) {
        if (byDeadline_.empty() || now < byDeadline_.begin()->first) {
            return std::nullopt;
        }
        auto first = byDeadline_.begin();
        std::function<void()> work = std::move(first->second.work);
        byId_.erase(first->second.id);
        byDeadline_.erase(first);
        return work;
    }

    // The deadline due first, or none.
    std::optional<Clock::time_point> Nearest() const {
        if (byDeadline_.empty()) {
            return std::nullopt;
        }
        return byDeadline_.begin()->first;
    }

    std::size_t Size() const { return byDeadline_.size(); }

private:
    struct Entry {
        Id id;
        std::function<void()> work;
    };

    std::multimap<Clock::time_point, Entry> byDeadline_;
    std::unordered_map<Id, std::multimap<Clock::time_point, Entry>::iterator> byId_;
    Id nextId_ = 1;
};

}  // namespace Async
