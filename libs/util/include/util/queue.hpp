#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/wait_list.hpp"

namespace util {

/// Outcome of a send that does not wait.
enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct QueueState : Monitor {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::size_t const capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaitList readers;         // the receiver waiting for an item or the end
    WaitList writers;         // senders waiting for room
    WaitList closed_waiters;  // senders waiting for the receiver to go
};
}  // namespace detail

template <class T>
class QueueReceiver;

/// Sending end of a bounded queue. Copyable: the queue ends for the receiver (after the items
/// still in it) when the last copy is released. Thread-safe; waits are cancellable.
template <class T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(QueueSender const& other) : state_(other.state_) { attach(); }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender const& other) {
        if (this != &other) {
            release();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueSender() { release(); }

    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

    /// Waits for room and puts `value` in. False (and `value` dropped) when the receiver is gone.
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;
        while (true) {
            {
                Wakeups wakeups;
                std::unique_lock lock{state->mutex};
                if (!state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    state->readers.wake_all(wakeups);
                    co_return true;
                }
            }
            co_await wait_until(state, state->writers, [&] {
                return !state->receiver_alive || state->items.size() < state->capacity;
            });
        }
    }

    /// Puts `value` in without waiting; on Full or Closed `value` is left untouched.
    TrySend try_send(T& value) {
        Wakeups wakeups;
        std::lock_guard lock{state_->mutex};
        if (!state_->receiver_alive) return TrySend::Closed;
        if (state_->items.size() >= state_->capacity) return TrySend::Full;
        state_->items.push_back(std::move(value));
        state_->readers.wake_all(wakeups);
        return TrySend::Sent;
    }

    /// Waits until the receiving end is gone.
    boost::asio::awaitable<void> closed() {
        auto state = state_;
        co_await wait_until(state, state->closed_waiters, [&] { return !state->receiver_alive; });
    }

    /// True once the receiving end is gone.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock{state_->mutex};
        return !state_->receiver_alive;
    }

    /// Releases this sending end now.
    void release() noexcept {
        if (!state_) return;
        {
            Wakeups wakeups;
            std::lock_guard lock{state_->mutex};
            if (--state_->senders == 0) state_->readers.wake_all(wakeups);
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock{state_->mutex};
        ++state_->senders;
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

/// Receiving end of a bounded queue. Move-only; releasing it makes every send fail and drops the
/// items still queued. Thread-safe; waits are cancellable.
template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

    /// The next item, or nothing once every sending end is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        while (true) {
            if (auto item = try_recv_state(*state)) co_return item;
            {
                std::lock_guard lock{state->mutex};
                if (state->items.empty() && state->senders == 0) co_return std::nullopt;
            }
            co_await wait_until(state, state->readers,
                                [&] { return !state->items.empty() || state->senders == 0; });
        }
    }

    /// The next item if one is queued, without waiting.
    std::optional<T> try_recv() { return try_recv_state(*state_); }

    /// Number of queued items.
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock{state_->mutex};
        return state_->items.size();
    }

    /// Releases the receiving end now: senders see the queue closed; queued items are dropped.
    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock: items may own other queue ends
        {
            Wakeups wakeups;
            std::lock_guard lock{state_->mutex};
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->writers.wake_all(wakeups);
            state_->closed_waiters.wake_all(wakeups);
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    static std::optional<T> try_recv_state(detail::QueueState<T>& state) {
        Wakeups wakeups;
        std::lock_guard lock{state.mutex};
        if (state.items.empty()) return std::nullopt;
        std::optional<T> item{std::move(state.items.front())};
        state.items.pop_front();
        state.writers.wake_all(wakeups);
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

/// A bounded multi-producer, single-consumer queue of `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
    return {QueueSender<T>{state}, QueueReceiver<T>{state}};
}

}  // namespace util
