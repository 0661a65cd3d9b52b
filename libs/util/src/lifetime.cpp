/*
 * Implements the shared state behind Lifetime and LifetimeRef: a mutex-guarded set of termination
 * callbacks and of parked coroutine waits. start_wait parks a wait, or completes it at once after
 * termination. terminate, run by the destructor and by move assignment, takes every callback and
 * wait out under the lock and runs them after releasing it. A wait is completed by whoever removes
 * it first: termination or its cancellation slot.
 */
#include "util/lifetime.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>

namespace asio = boost::asio;

namespace util {
namespace detail {

// One pending wait. Whoever removes it from the list (termination or cancellation) completes it.
struct Waiter {
    WaitCompletion handler;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

struct LifetimeState {
    std::mutex mutex;
    // Present while alive; taking it away marks the lifetime terminated for the locked paths.
    std::optional<std::vector<std::function<void()>>> callbacks{std::in_place};
    std::list<std::shared_ptr<Waiter>> waiters;
    std::atomic<bool> terminated{false};
};

namespace {
// An absent lifetime never terminates; only cancellation ends the wait.
void wait_forever(WaitCompletion handler, asio::cancellation_slot slot) {
    // Without a connected slot the handler is destroyed on return and the wait never completes.
    if (!slot.is_connected()) return;  // nothing can ever complete it
    auto holder = std::make_shared<WaitCompletion>(std::move(handler));
    slot.assign([holder](asio::cancellation_type) {
        if (*holder) holder->complete(asio::error::operation_aborted);
    });
}
}  // namespace

void start_wait(std::shared_ptr<LifetimeState> const& state, WaitCompletion handler,
                asio::cancellation_slot slot) {
    if (!state) return wait_forever(std::move(handler), slot);
    std::unique_lock lock{state->mutex};
    // Callbacks already taken means terminate has run, so the wait completes at once with success,
    // outside the lock.
    if (!state->callbacks) {
        lock.unlock();
        return handler.complete({});
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->handler = std::move(handler);
    state->waiters.push_front(waiter);
    waiter->position = state->waiters.begin();
    lock.unlock();
    if (slot.is_connected()) {
        // Weak pointers make a cancellation that arrives after the state or the waiter is gone do
        // nothing.
        slot.assign([weak_state = std::weak_ptr<LifetimeState>(state),
                     weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto s = weak_state.lock();
            auto w = weak_waiter.lock();
            if (!s || !w) return;
            std::unique_lock guard{s->mutex};
            if (!w->handler) return;  // termination took it first
            s->waiters.erase(w->position);
            auto h = std::move(w->handler);
            guard.unlock();
            h.complete(asio::error::operation_aborted);
        });
    }
}

}  // namespace detail

bool LifetimeRef::is_terminated() const noexcept {
    // A null reference never reads as terminated; the acquire load pairs with the release store in
    // terminate.
    return state_ && state_->terminated.load(std::memory_order_acquire);
}

void LifetimeRef::on_terminate(std::function<void()> callback) const {
    if (!state_) return;
    std::unique_lock lock{state_->mutex};
    if (state_->callbacks) {
        state_->callbacks->push_back(std::move(callback));
        return;
    }
    // After termination the callback runs at once on the caller's thread, outside the lock.
    lock.unlock();
    callback();
}

Lifetime::Lifetime() : state_(std::make_shared<detail::LifetimeState>()) {}

Lifetime::~Lifetime() { terminate(); }

Lifetime& Lifetime::operator=(Lifetime&& other) noexcept {
    if (this != &other) {
        // The lifetime being replaced is terminated first, so its waiters and callbacks fire
        // before its state is dropped.
        terminate();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Lifetime::terminate() noexcept {
    if (!state_) return;
    std::vector<std::function<void()>> callbacks;
    std::vector<detail::WaitCompletion> handlers;
    {
        std::lock_guard lock{state_->mutex};
        // A second terminate finds the callbacks gone and returns, so each callback and wait fires
        // at most once.
        if (!state_->callbacks) return;
        callbacks = std::move(*state_->callbacks);
        state_->callbacks.reset();
        state_->terminated.store(true, std::memory_order_release);
        for (auto& waiter : state_->waiters) handlers.push_back(std::move(waiter->handler));
        state_->waiters.clear();
    }
    // Waits complete before callbacks run, both after the mutex is released, so either may lock
    // the state again without deadlock.
    for (auto& handler : handlers) handler.complete({});
    for (auto& callback : callbacks) callback();
}

}  // namespace util
