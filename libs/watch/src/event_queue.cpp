/*
 * Implements the subscriber queue. push and close take the monitor's mutex and wake waiting
 * readers. put folds or caps the events, and next waits for an event or closure before popping the
 * front.
 */
#include "event_queue.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace watch {

void EventQueue::put(WatchEvent event, bool over_capacity) {
    auto const found = at_.find(event.path.native());
    if (found != at_.end()) {
        // Folded: the latest kind wins, in the place of the first.
        events_[found->second - popped_].kind = event.kind;
        return;
    }
    if (!over_capacity && events_.size() >= capacity_) {
        // The recursive call skips the cap, so the subscribed path's Dirty is appended once even
        // when full (size capacity + 1). Later overflows fold into it.
        put(WatchEvent{WatchEvent::Kind::Dirty, subscribed_}, true);
        return;
    }
    at_.emplace(event.path.native(), popped_ + events_.size());
    events_.push_back(std::move(event));
}

bool EventQueue::push(WatchEvent event) {
    // Declared before the lock, wakeups is destroyed after the mutex is released.
    util::Wakeups wakeups;
    std::lock_guard lock{mutex};
    if (closed_) return false;
    put(std::move(event), false);
    readers_.wake_all(wakeups);
    return true;
}

void EventQueue::close() {
    util::Wakeups wakeups;
    std::lock_guard lock{mutex};
    closed_ = true;
    readers_.wake_all(wakeups);
}

std::size_t EventQueue::size() {
    std::lock_guard lock{mutex};
    return events_.size();
}

boost::asio::awaitable<std::optional<WatchEvent>> EventQueue::next(
    std::shared_ptr<EventQueue> self) {
    auto& q = *self;
    co_await util::wait_until(self, q.readers_, [&] { return !q.events_.empty() || q.closed_; });
    std::lock_guard lock{q.mutex};
    // Empty after the wait means closed; events still waiting at close are delivered first.
    if (q.events_.empty()) co_return std::nullopt;
    auto event = std::move(q.events_.front());
    q.events_.pop_front();
    auto const found = q.at_.find(event.path.native());
    // The entry is erased only if it still points at this event's sequence number.
    if (found != q.at_.end() && found->second == q.popped_) q.at_.erase(found);
    ++q.popped_;
    co_return event;
}

}  // namespace watch
