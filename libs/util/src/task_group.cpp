#include "util/task_group.hpp"

#include <chrono>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/task.hpp"

namespace asio = boost::asio;

namespace util {

struct TaskGroup::Membership::State {
    explicit State(asio::any_io_executor ex) : executor(ex), emptied(std::move(ex)) {}

    void leave(std::uint64_t id) noexcept {
        if (id != 0) cancellers.erase(id);
        if (--members == 0) emptied.cancel();
    }

    asio::any_io_executor executor;
    std::size_t members = 0;
    bool cancelled = false;
    // The signals of the spawned tasks that still run. Each lives in its task's completion
    // handler, which co_spawn keeps until the coroutine has completely finished.
    std::unordered_set<asio::cancellation_signal*> running;
    // How to stop the tasks of the memberships that have a way, by membership.
    std::unordered_map<std::uint64_t, std::function<void()>> cancellers;
    std::uint64_t last_id = 0;
    // Never expires: cancelling it wakes the waiter once the group is empty.
    asio::steady_timer emptied;
};

TaskGroup::Membership::Membership(Membership&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

TaskGroup::Membership& TaskGroup::Membership::operator=(Membership&& other) noexcept {
    if (this != &other) {
        if (state_) state_->leave(id_);
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

TaskGroup::Membership::~Membership() {
    if (state_) state_->leave(id_);
}

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<Membership::State>(std::move(executor))) {}

asio::any_io_executor const& TaskGroup::executor() const noexcept { return state_->executor; }

void TaskGroup::spawn(asio::awaitable<void> task, std::string name) const {
    if (state_->cancelled) return;
    auto signal = std::make_shared<asio::cancellation_signal>();
    state_->running.insert(signal.get());
    ++state_->members;
    auto slot = signal->slot();
    asio::co_spawn(
        state_->executor, std::move(task),
        asio::bind_cancellation_slot(slot, [state = state_, signal = std::move(signal),
                                            name = std::move(name)](std::exception_ptr error) {
            state->running.erase(signal.get());
            if (error) detail::report_task_end(name, error);
            state->leave(0);
        }));
}

TaskGroup::Membership TaskGroup::join(std::function<void()> cancel) const {
    ++state_->members;
    std::uint64_t id = 0;
    if (cancel) {
        id = ++state_->last_id;
        state_->cancellers.emplace(id, std::move(cancel));
    }
    return Membership{state_, id};
}

void TaskGroup::cancel() const {
    state_->cancelled = true;
    // Emitting may end a task at once and so change the set: take its members first.
    std::vector<asio::cancellation_signal*> const signals(state_->running.begin(),
                                                          state_->running.end());
    for (auto* signal : signals) {
        if (state_->running.contains(signal)) signal->emit(asio::cancellation_type::terminal);
    }
    auto const cancellers = state_->cancellers;
    for (auto const& [id, cancel] : cancellers) cancel();
}

asio::awaitable<void> TaskGroup::wait() const {
    auto const state = state_;
    while (state->members > 0) {
        state->emptied.expires_at(std::chrono::steady_clock::time_point::max());
        auto [ec] = co_await state->emptied.async_wait(asio::as_tuple(asio::use_awaitable));
        static_cast<void>(ec);
    }
}

std::size_t TaskGroup::size() const noexcept { return state_->members; }

}  // namespace util
