#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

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

/// Coroutines parked until a condition guarded by a `Monitor`'s mutex may have changed. Every
/// member is called with that mutex held. Woken waiters re-check their condition themselves.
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

    /// Completes every parked wait (posted to each waiter's executor).
    void wake_all() {
        for (auto& parked : parked_) parked->completion.complete({});
        parked_.clear();
    }

    /// Completes one parked wait with `operation_aborted` if it is still parked.
    void cancel(Parked& parked) {
        if (!parked.completion) return;
        parked_.erase(parked.position);
        parked.completion.complete(boost::asio::error::operation_aborted);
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
                    std::lock_guard guard{m->mutex};
                    list_ptr->cancel(*p);
                });
            }
        },
        boost::asio::use_awaitable);
}

}  // namespace util
