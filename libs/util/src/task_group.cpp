#include "util/task_group.hpp"

#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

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
    // How to stop the tasks of the memberships that have a way, by membership; a spawned task's
    // is the emission of its signal.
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
    // The signal lives in the task's completion handler, which co_spawn keeps until the coroutine
    // has completely finished; the handler's membership ends with it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto member = join([weak = std::weak_ptr<asio::cancellation_signal>(signal)] {
        if (auto alive = weak.lock()) alive->emit(asio::cancellation_type::terminal);
    });
    auto slot = signal->slot();
    asio::co_spawn(
        state_->executor, std::move(task),
        asio::bind_cancellation_slot(slot, [signal = std::move(signal), member = std::move(member),
                                            name = std::move(name)](std::exception_ptr error) {
            if (error) detail::report_task_end(name, error);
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
    // A canceller may end its membership and so change the map: run a copy.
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
