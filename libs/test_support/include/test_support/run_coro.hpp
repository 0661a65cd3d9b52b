#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

/// Thrown when a coroutine under test does not finish within its time limit.
class TimedOut : public std::runtime_error {
public:
    TimedOut() : std::runtime_error("coroutine under test did not finish in time") {}
};

template <class Fn>
using CoroValue = typename std::invoke_result_t<Fn&>::value_type;

/// Runs the awaitable returned by `fn` on a fresh single-threaded io_context, under a time limit,
/// and returns its value or rethrows its exception. `fn` stays alive until the coroutine ends.
template <class Fn>
CoroValue<Fn> run_coro(Fn fn, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, fn(), boost::asio::use_future);
    io.run_for(limit);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw TimedOut{};
    return future.get();
}

/// As `run_coro` with `threads` threads, for race tests. The coroutine starts on the pool.
template <class Fn>
CoroValue<Fn> run_coro_mt(std::size_t threads, Fn fn,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    boost::asio::thread_pool pool{threads};
    auto future = boost::asio::co_spawn(pool, fn(), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        pool.stop();
        pool.join();
        throw TimedOut{};
    }
    pool.join();
    return future.get();
}

}  // namespace test_support
