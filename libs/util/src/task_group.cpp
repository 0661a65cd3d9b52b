#include "util/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/task.hpp"
#include "util/wait_list.hpp"

namespace asio = boost::asio;

namespace util {

// Used on the group's executor, one handler at a time; the mutex guards only the waits for the
// group to empty, as the wait list requires.
struct TaskGroup::Membership::State : Monitor {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

    void leave(std::uint64_t id) noexcept {
        if (id != 0) cancellers.erase(id);
        Wakeups wakeups;  // completed after the lock is released
        std::lock_guard lock{mutex};
        if (--members == 0) emptied.wake_all(wakeups);
    }

    asio::any_io_executor executor;
    std::size_t members = 0;
    bool cancelled = false;
    // How to stop the tasks of the memberships that have a way, by membership; a spawned task's
    // is the emission of its signal.
    std::unordered_map<std::uint64_t, std::function<void()>> cancellers;
    std::uint64_t last_id = 0;
    // Who waits for the group to empty. A wait list rather than a timer: a group needs no
    // readiness driver.
    WaitList emptied;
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
    {
        std::lock_guard lock{state_->mutex};
        ++state_->members;
    }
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
    try {
        co_await wait_until(state, state->emptied, [&] { return state->members == 0; });
    } catch (boost::system::system_error const& e) {
        if (e.code() != asio::error::operation_aborted) throw;  // cancelled: stop waiting
    }
}

std::size_t TaskGroup::size() const noexcept {
    std::lock_guard lock{state_->mutex};
    return state_->members;
}

}  // namespace util
