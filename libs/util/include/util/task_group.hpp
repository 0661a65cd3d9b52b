#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

/// The tasks of one owner (a connection), which it cancels and awaits when it ends. A cheap
/// handle: copies share the group. Every member runs on the group's executor, and the group is
/// used only there (it is a strand or a single-threaded context), so it needs no lock.
///
/// Tasks join in two ways: `spawn` starts one that `cancel` stops at its next wait point; `join`
/// gives a membership to a task started elsewhere with a cancellation of its own (a call with its
/// abort handle), which `cancel` runs.
class TaskGroup {
public:
    /// Keeps the group from being empty for as long as it is held. Move-only.
    class Membership {
    public:
        Membership() = default;
        Membership(Membership&& other) noexcept;
        Membership& operator=(Membership&& other) noexcept;
        Membership(Membership const&) = delete;
        Membership& operator=(Membership const&) = delete;
        ~Membership();

    private:
        friend class TaskGroup;
        struct State;
        Membership(std::shared_ptr<State> state, std::uint64_t id) noexcept
            : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    explicit TaskGroup(boost::asio::any_io_executor executor);

    [[nodiscard]] boost::asio::any_io_executor const& executor() const noexcept;

    /// Starts `task` on the group's executor, unless the group was cancelled (then `task` is
    /// dropped unstarted). An exception escaping it is logged as the fatal error of task `name`.
    void spawn(boost::asio::awaitable<void> task, std::string name) const;

    /// A membership for a task that the caller starts; `cancel` is how the group stops it (it must
    /// not throw, and may run after the task has ended).
    [[nodiscard]] Membership join(std::function<void()> cancel = {}) const;

    /// Stops every task started by `spawn` at its next wait point, runs the `cancel` of every
    /// membership held, and keeps later spawned tasks from starting. Idempotent.
    void cancel() const;

    /// Completes once no spawned task runs and no membership is held, at once if none is.
    /// Cancellable.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;

    /// Spawned tasks still running plus memberships held.
    [[nodiscard]] std::size_t size() const noexcept;

private:
    std::shared_ptr<Membership::State> state_;
};

}  // namespace util
