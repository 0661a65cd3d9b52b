#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/lifetime.hpp"

namespace util {

/// Owner of a mutex that guards one or more `WaitList`s. Objects with waiting coroutines derive
/// from it and live in a `std::shared_ptr`, so that a cancellation arriving late finds them gone.
struct Monitor {
    std::mutex mutex;
};

/// Completions taken out of `WaitList`s while their monitor's mutex is held, completed when this
/// object is destroyed. Declare it before the lock, so that it completes them after the mutex is
/// released: completing posts the waiter's handler, and an executor that is shutting down destroys
/// a posted handler at once, together with its coroutine frame, which may own ends of the same
/// queue and lock the same mutex.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(Wakeups const&) = delete;
    Wakeups& operator=(Wakeups const&) = delete;
    ~Wakeups() {
        for (auto& completion : completions_) completion.complete({});
    }
    void add(detail::WaitCompletion completion) { completions_.push_back(std::move(completion)); }

private:
    std::vector<detail::WaitCompletion> completions_;
};

/// Coroutines parked until a condition guarded by a `Monitor`'s mutex may have changed. Every
/// member is called with that mutex held; completions are handed out to be completed after it is
/// released. Woken waiters re-check their condition themselves.
class WaitList {
public:
    struct Parked {
        detail::WaitCompletion completion;
        std::list<std::shared_ptr<Parked>>::iterator position;
    };

    /// Parks a completion; it stays until `wake_all` or its cancellation.
    std::shared_ptr<Parked> park(detail::WaitCompletion completion) {
        auto parked = std::make_shared<Parked>();
        parked->completion = std::move(completion);
        parked_.push_front(parked);
        parked->position = parked_.begin();
        return parked;
    }

    /// Moves every parked wait into `wakeups`, which completes them once the lock is released.
    void wake_all(Wakeups& wakeups) {
        for (auto& parked : parked_) wakeups.add(std::move(parked->completion));
        parked_.clear();
    }

    /// Takes one parked wait out if it is still parked; the caller completes it with
    /// `operation_aborted` after releasing the lock. Empty when it was woken already.
    [[nodiscard]] detail::WaitCompletion cancel(Parked& parked) {
        if (!parked.completion) return {};
        parked_.erase(parked.position);
        return std::move(parked.completion);
    }

    [[nodiscard]] bool empty() const noexcept { return parked_.empty(); }

private:
    std::list<std::shared_ptr<Parked>> parked_;
};

/// Waits until `ready()` holds, evaluated under `monitor->mutex`; `list` is the `WaitList` (owned
/// by `monitor`) on which whoever changes the condition calls `wake_all`. Completes at once when
/// `ready()` already holds. Cancellation through the awaiting coroutine's slot ends the wait with
/// `operation_aborted`. After it completes the caller re-checks under the lock, because another
/// waiter may have been faster.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<Monitor> monitor, WaitList& list,
                                        Ready ready) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(
        [&](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock{monitor->mutex};
            if (ready()) {
                lock.unlock();
                detail::WaitCompletion{std::move(handler)}.complete({});
                return;
            }
            auto parked = list.park(detail::WaitCompletion{std::move(handler)});
            lock.unlock();
            if (slot.is_connected()) {
                slot.assign([weak_monitor = std::weak_ptr<Monitor>(monitor), list_ptr = &list,
                             weak_parked = std::weak_ptr<WaitList::Parked>(parked)](
                                boost::asio::cancellation_type) {
                    auto m = weak_monitor.lock();
                    auto p = weak_parked.lock();
                    if (!m || !p) return;
                    detail::WaitCompletion cancelled;
                    {
                        std::lock_guard guard{m->mutex};
                        cancelled = list_ptr->cancel(*p);
                    }
                    if (cancelled) cancelled.complete(boost::asio::error::operation_aborted);
                });
            }
        },
        boost::asio::use_awaitable);
}

}  // namespace util
