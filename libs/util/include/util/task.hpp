#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

namespace detail {
/// Logs an exception that escaped task `name`: cancellation at Trace, anything else as the fatal
/// error of that task.
void report_task_end(std::string const& name, std::exception_ptr error) noexcept;
}  // namespace detail

/// Starts `task` detached on `executor`. An exception escaping it ends only this task and is
/// logged as its fatal error; an `operation_aborted` end (cancellation) is normal.
template <class Executor>
void spawn(Executor const& executor, boost::asio::awaitable<void> task, std::string name) {
    boost::asio::co_spawn(executor, std::move(task),
                          [name = std::move(name)](std::exception_ptr error) {
                              if (error) detail::report_task_end(name, error);
                          });
}

/// As `spawn`, with an abort slot: emitting the slot's signal stops the task at its next wait
/// point. The signal must outlive the task or be disconnected first.
template <class Executor>
void spawn(Executor const& executor, boost::asio::awaitable<void> task, std::string name,
           boost::asio::cancellation_slot abort) {
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(abort, [name = std::move(name)](std::exception_ptr error) {
            if (error) detail::report_task_end(name, error);
        }));
}

/// Runs `fn` on `pool` and resumes the caller on the caller's executor. `fn` always runs to
/// completion, so it must own everything it touches. Cancelling the caller does not reach the job:
/// the caller resumes when `fn` is done and meets the cancellation at its next wait.
template <class Fn>
auto run_blocking(boost::asio::thread_pool::executor_type pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    // Named, not a temporary of the co_await expression: g++ 12 destroys a closure temporary of
    // such an expression twice, freeing what `fn` owns twice.
    auto body = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
        co_return fn();
    };
    // No cancellation slot: a cancellation forwarded to the pool would make the job's coroutine
    // throw after `fn` has returned, where nothing catches it but the pool thread's end.
    co_return co_await boost::asio::co_spawn(
        pool, std::move(body),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot{},
                                            boost::asio::use_awaitable));
}

/// Waits for `duration` on the current executor; cancellable.
inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, duration};
    co_await timer.async_wait(boost::asio::use_awaitable);
}

/// Waits until cancelled: the operand of `||` that must never be the one to end first.
inline boost::asio::awaitable<void> park() {
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max()};
    co_await timer.async_wait(boost::asio::use_awaitable);
}

/// The name of the calling thread, or "<unnamed>".
[[nodiscard]] std::string current_thread_name();

}  // namespace util
