#include "rpc/budget.hpp"

#include <mutex>
#include <random>

#include "util/wait_list.hpp"

namespace rpc {
namespace detail {
struct BudgetState : util::Monitor {
    std::uint64_t permits = 0;
    bool terminated = false;
    util::WaitList waiters;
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
}  // namespace

boost::asio::awaitable<bool> BudgetRef::acquire() const {
    auto state = state_;
    while (true) {
        if (auto taken = try_take(*state)) co_return *taken;
        co_await util::wait_until(state, state->waiters,
                                  [&] { return state->permits > 0 || state->terminated; });
    }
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
    std::lock_guard lock{state_->mutex};
    state_->permits += count;
    state_->waiters.wake_all();
}

void Budget::terminate() const noexcept {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    state_->terminated = true;
    state_->waiters.wake_all();
}

}  // namespace rpc
