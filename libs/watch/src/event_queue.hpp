#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/wait_list.hpp"
#include "watch/watcher.hpp"

namespace watch {

/// A subscriber's bounded queue of events, shared by the watcher (which puts events in from any
/// thread) and the subscription (which takes them). Events of one path that wait are folded into
/// one; past `capacity` waiting paths new ones are dropped and one Dirty for the subscribed path
/// is put behind what waits.
class EventQueue : public util::Monitor {
public:
    EventQueue(std::filesystem::path subscribed, std::size_t capacity)
        : subscribed_(std::move(subscribed)), capacity_(capacity) {}

    /// Puts `event` in, folding it into a waiting event of the same path. False once closed.
    bool push(WatchEvent event);
    /// Ends the queue: the events still waiting are taken, then `next` answers nothing.
    void close();
    /// The next event of `self`, or nothing once closed and drained. Cancellable.
    static boost::asio::awaitable<std::optional<WatchEvent>> next(std::shared_ptr<EventQueue> self);

    /// Events waiting now.
    [[nodiscard]] std::size_t size();

private:
    // With the mutex held.
    void put(WatchEvent event, bool over_capacity);

    std::filesystem::path subscribed_;
    std::size_t capacity_;
    std::deque<WatchEvent> events_;
    std::uint64_t popped_ = 0;                           // events taken so far
    std::unordered_map<std::string, std::uint64_t> at_;  // path -> its event's sequence number
    bool closed_ = false;
    util::WaitList readers_;
};

}  // namespace watch
