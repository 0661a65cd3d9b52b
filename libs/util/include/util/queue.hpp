#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/wait_list.hpp"

namespace util {

/// Outcome of a send that does not wait.
enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct QueueState : Monitor {
    QueueState(std::size_t cap, std::size_t bytes_cap, std::size_t (*weigh_item)(T const&))
        : capacity(cap), max_bytes(bytes_cap), weigh(weigh_item) {}
    std::size_t const capacity;
    std::size_t const max_bytes;           // bound on the summed weights of the items
    std::size_t (*const weigh)(T const&);  // nullptr: items weigh nothing
    std::size_t bytes = 0;                 // summed weights of the queued items
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool asked = false;       // the receiver has asked for an item once
    WaitList readers;         // the receiver waiting for an item or the end
    WaitList askers;          // senders waiting for the receiver's first request
    WaitList writers;         // senders waiting for room
    WaitList emptied;         // senders waiting for the receiver to take every item
    WaitList closed_waiters;  // senders waiting for the receiver to go

    std::size_t weight_of(T const& item) const { return weigh != nullptr ? weigh(item) : 0; }
    // An item of `weight` fits when there is a free place and the bytes stay within the bound;
    // an empty queue takes any item, so that one heavier than the bound still passes.
    bool has_room(std::size_t weight) const noexcept {
        return items.size() < capacity && (items.empty() || bytes + weight <= max_bytes);
    }
    void push(T value, std::size_t weight) {
        items.push_back(std::move(value));
        bytes += weight;
    }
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
        std::size_t const weight = state->weight_of(value);
        while (true) {
            {
                Wakeups wakeups;
                std::unique_lock lock{state->mutex};
                if (!state->receiver_alive) co_return false;
                if (state->has_room(weight)) {
                    state->push(std::move(value), weight);
                    state->readers.wake_all(wakeups);
                    co_return true;
                }
            }
            co_await wait_until(state, state->writers,
                                [&] { return !state->receiver_alive || state->has_room(weight); });
        }
    }

    /// Hands over a batch: once the queue is empty, puts every item of `values` in at once (past
    /// the capacity and the byte bound if need be) with one wake-up of the receiver, then waits
    /// until the receiver has taken them all. A producer whose items come in batches thus wakes
    /// its receiver once per batch, not once per item, and holds no more than one batch ahead of
    /// it. False when the receiver is gone by then (what it had not taken is dropped).
    boost::asio::awaitable<bool> send_all(std::vector<T> values) {
        auto state = state_;
        auto const drained = [&] { return !state->receiver_alive || state->items.empty(); };
        co_await wait_until(state, state->emptied, drained);
        {
            Wakeups wakeups;
            std::unique_lock lock{state->mutex};
            if (!state->receiver_alive) co_return false;
            for (auto& value : values) {
                std::size_t const weight = state->weight_of(value);
                state->push(std::move(value), weight);
            }
            state->readers.wake_all(wakeups);
        }
        co_await wait_until(state, state->emptied, drained);
        std::lock_guard lock{state->mutex};
        co_return state->receiver_alive;
    }

    /// Puts `value` in without waiting; on Full or Closed `value` is left untouched.
    TrySend try_send(T& value) {
        Wakeups wakeups;
        std::lock_guard lock{state_->mutex};
        if (!state_->receiver_alive) return TrySend::Closed;
        std::size_t const weight = state_->weight_of(value);
        if (!state_->has_room(weight)) return TrySend::Full;
        state_->push(std::move(value), weight);
        state_->readers.wake_all(wakeups);
        return TrySend::Sent;
    }

    /// Waits until the receiver has asked for an item for the first time (with `recv` or
    /// `try_recv`), or is gone: a producer that should not run ahead of its consumer's start.
    boost::asio::awaitable<void> asked() {
        auto state = state_;
        co_await wait_until(state, state->askers,
                            [&] { return state->asked || !state->receiver_alive; });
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
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, std::size_t,
                                                                  std::size_t (*)(U const&));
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
            asked_ = other.asked_;
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

    /// The next item, or nothing once every sending end is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        ask();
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
    std::optional<T> try_recv() {
        ask();
        return try_recv_state(*state_);
    }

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
            state_->bytes = 0;
            state_->writers.wake_all(wakeups);
            state_->emptied.wake_all(wakeups);
            state_->closed_waiters.wake_all(wakeups);
            state_->askers.wake_all(wakeups);
        }
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t, std::size_t,
                                                                  std::size_t (*)(U const&));
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    // Tells the senders waiting in `asked`, the first time.
    void ask() {
        if (asked_) return;
        asked_ = true;
        Wakeups wakeups;
        std::lock_guard lock{state_->mutex};
        state_->asked = true;
        state_->askers.wake_all(wakeups);
    }

    static std::optional<T> try_recv_state(detail::QueueState<T>& state) {
        Wakeups wakeups;
        std::lock_guard lock{state.mutex};
        if (state.items.empty()) return std::nullopt;
        std::optional<T> item{std::move(state.items.front())};
        state.items.pop_front();
        state.bytes -= state.weight_of(*item);
        state.writers.wake_all(wakeups);
        if (state.items.empty()) state.emptied.wake_all(wakeups);
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
    bool asked_ = false;
};

/// A bounded multi-producer, single-consumer queue of `capacity` items (at least 1) whose items'
/// weights (`weigh`, bytes say) add up to at most `max_bytes`; an item heavier than that still
/// goes into an empty queue. `weigh` must give an item the same weight every time.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity, std::size_t max_bytes,
                                                       std::size_t (*weigh)(T const&)) {
    auto state =
        std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity, max_bytes, weigh);
    return {QueueSender<T>{state}, QueueReceiver<T>{state}};
}

/// A bounded multi-producer, single-consumer queue of `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    return make_queue<T>(capacity, static_cast<std::size_t>(-1), nullptr);
}

}  // namespace util
