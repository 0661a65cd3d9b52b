#include "rpc/budget.hpp"

#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/lifetime.hpp"

namespace asio = boost::asio;

namespace rpc {
namespace detail {

// One task waiting for a permit or the termination. Whoever takes `completion` completes it.
struct BudgetWaiter {
    util::detail::WaitCompletion completion;
};

struct BudgetState {
    std::mutex mutex;
    std::uint64_t permits = 0;
    bool terminated = false;
    std::vector<std::shared_ptr<BudgetWaiter>> waiters;

    // Takes the parked waits; they are completed after the lock is released, because completing
    // posts a handler that a stopping executor may destroy at once, with a frame that locks us.
    std::vector<util::detail::WaitCompletion> take_waiters() {
        std::vector<util::detail::WaitCompletion> woken;
        for (auto& waiter : waiters) {
            if (waiter->completion) woken.push_back(std::move(waiter->completion));
        }
        waiters.clear();
        return woken;
    }
};

}  // namespace detail

namespace {

// When a permit and the termination are both there, a coin decides, so neither side is favoured.
bool coin() {
    thread_local std::minstd_rand random{std::random_device{}()};
    return (random() & 1) != 0;
}

// Takes a permit (true) or sees the termination (false); nothing while neither is there.
std::optional<bool> try_take(detail::BudgetState& state) {
    std::lock_guard lock{state.mutex};
    bool const permit = state.permits > 0;
    if (permit && (!state.terminated || coin())) {
        --state.permits;
        return true;
    }
    if (state.terminated) return false;
    return std::nullopt;
}

// Completes once a permit or the termination is there (or at once if one is); cancellable.
asio::awaitable<void> wait_for_change(std::shared_ptr<detail::BudgetState> state) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        // By reference: GCC 12 destroys a closure temporary that owns copies twice when the
        // expression suspends. `state` lives in this frame, and the initiation runs at once.
        [&state](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock{state->mutex};
            if (state->permits > 0 || state->terminated) {
                lock.unlock();
                util::detail::WaitCompletion{std::move(handler)}.complete({});
                return;
            }
            auto waiter = std::make_shared<detail::BudgetWaiter>();
            waiter->completion = util::detail::WaitCompletion{std::move(handler)};
            state->waiters.push_back(waiter);
            lock.unlock();
            if (!slot.is_connected()) return;
            slot.assign([weak_state = std::weak_ptr<detail::BudgetState>(state),
                         weak_waiter =
                             std::weak_ptr<detail::BudgetWaiter>(waiter)](asio::cancellation_type) {
                auto s = weak_state.lock();
                auto w = weak_waiter.lock();
                if (!s || !w) return;
                util::detail::WaitCompletion cancelled;
                {
                    std::lock_guard guard{s->mutex};
                    cancelled = std::move(w->completion);
                    std::erase(s->waiters, w);
                }
                if (cancelled) cancelled.complete(asio::error::operation_aborted);
            });
        },
        asio::use_awaitable);
}

asio::awaitable<bool> acquire_permit(std::shared_ptr<detail::BudgetState> state) {
    while (true) {
        std::optional<bool> const taken = try_take(*state);
        if (taken.has_value()) co_return *taken;
        co_await wait_for_change(state);
    }
}

}  // namespace

asio::awaitable<bool> BudgetRef::acquire() const { return acquire_permit(state_); }

bool BudgetRef::try_acquire() const {
    std::lock_guard lock{state_->mutex};
    if (state_->permits == 0 || state_->terminated) return false;
    --state_->permits;
    return true;
}

std::uint64_t BudgetRef::available() const {
    std::lock_guard lock{state_->mutex};
    return state_->permits;
}

Budget::Budget() : state_(std::make_shared<detail::BudgetState>()) {}

Budget::~Budget() { terminate(); }

Budget& Budget::operator=(Budget&& other) noexcept {
    if (this != &other) {
        terminate();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Budget::add(std::uint32_t count) const {
    std::vector<util::detail::WaitCompletion> woken;
    {
        std::lock_guard lock{state_->mutex};
        state_->permits += count;
        woken = state_->take_waiters();
    }
    for (auto& completion : woken) completion.complete({});
}

void Budget::terminate() const noexcept {
    if (!state_) return;
    std::vector<util::detail::WaitCompletion> woken;
    {
        std::lock_guard lock{state_->mutex};
        if (state_->terminated) return;
        state_->terminated = true;
        woken = state_->take_waiters();
    }
    for (auto& completion : woken) completion.complete({});
}

}  // namespace rpc
